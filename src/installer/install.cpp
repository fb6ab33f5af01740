#include "installer/install.hpp"

#include "catalog/installed.hpp"
#include "catalog/product_list.hpp"
#include "catalog/text.hpp"
#include "host/beneath.hpp"
#include "host/system.hpp"
#include "installer/download.hpp"
#include "installer/events.hpp"
#include "installer/install_service.hpp"
#include "installer/package_check.hpp"
#include "installer/reclaim.hpp"
#include "installer/system_installer.hpp"
#include "installer/tools.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace installer {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Done = std::expected<void, std::string>;

namespace {

// The formats the settings choose.
struct Choices {
  bool audio_unit;
  bool system_vst3;
  bool custom_vst3;

  explicit Choices(const app::TeskSettings& s)
      : audio_unit(s.installAudioUnit),
        system_vst3(s.installVst3 && !s.customVst3Enabled),
        custom_vst3(s.installVst3 && s.customVst3Enabled) {}
  bool need_service() const { return audio_unit || system_vst3; }
};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

Done admitted(const app::TeskSettings& settings) {
  return InstallServiceStatus::check_admission(installation_service_status(settings));
}

// What the settings must allow before anything is downloaded: at least one format (a settings file
// the save did not write may choose none), and for the custom VST3 route an absolute folder that
// exists or can be created, and in which this user can write. The folder is created here.
Done check_before_download(const app::TeskSettings& settings) {
  if (!settings.installVst3 && !settings.installAudioUnit) return fail(NO_FORMAT_CHOSEN);
  if (!Choices(settings).custom_vst3) return Done{};
  const auto folder = app::custom_vst3_folder(settings);
  if (!folder) return fail(app::CUSTOM_VST3_REQUIRED);
  std::error_code error;
  fs::create_directories(*folder, error);
  if (!error && ::access(folder->c_str(), W_OK | X_OK) != 0) error = std::error_code(errno, std::generic_category());
  if (error) return fail("Could not create the custom VST3 directory: " + error.message());
  return Done{};
}

// A fresh private folder in the system's temporary location, removed with everything in it when
// this goes out of scope.
class TemporaryFolder {
 public:
  static std::expected<TemporaryFolder, std::string> create() {
    std::error_code error;
    // The process id in the name lets a later start remove the folder of a process that was killed.
    std::string pattern = (fs::temp_directory_path(error) / (expansion_folder_prefix() + "XXXXXX")).string();
    if (error) return std::unexpected(error.message());
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
    return TemporaryFolder(pattern);
  }
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The system formats through the install service's helper, on the blocking pool: the helper call
// waits for the helper's reply.
awaitable<Done> install_with_helper(std::string bundle_name, fs::path package, Choices choices) {
  try {
    // The work refers to this frame's values and leaves its result here: under GCC 12 a closure
    // that owns short strings does not survive the trip through the blocking pool intact.
    Done installed;
    auto request = runtime::run_blocking([&installed, &bundle_name, &package, &choices] {
      installed = helper_install(bundle_name, package.string(), choices.audio_unit, choices.system_vst3);
      return true;
    });
    (void)co_await std::move(request);
    co_return installed;
  } catch (const std::exception& failure) {
    co_return fail(std::string("The installer task stopped unexpectedly: ") + failure.what());
  }
}

// The work done while the image is mounted, up to its first error.
awaitable<Done> mounted_work(const fs::path& mount_point, const catalog::CatalogProduct& product,
                             const app::TeskSettings& settings, const std::string& release_version) {
  std::vector<fs::path> packages;
  if (auto searched = find_files(mount_point, "pkg", packages); !searched) co_return searched;
  if (packages.size() != 1) {
    co_return fail("The " + product.name + " disk image did not contain exactly one installer package.");
  }
  const fs::path& package = packages.front();
  const Choices choices(settings);
  if (choices.need_service()) {
    const auto names = app::plugin_bundle_names(product.id);
    if (names.empty()) co_return fail(NO_BUNDLE_NAME);
    const InstallServiceStatus status = installation_service_status(settings);
    if (auto admission = InstallServiceStatus::check_admission(status); !admission) co_return admission;
    auto route = status == InstallServiceStatus::LegacyInstaller
                     ? run_system_installer(product.id, names, choices.audio_unit, choices.system_vst3, package,
                                            release_version)
                     : install_with_helper(names.front(), package, choices);
    Done installed = co_await std::move(route);
    if (!installed) co_return installed;
  }
  auto copying = install_custom_vst3(package, product, settings);
  co_return co_await std::move(copying);
}

// The labels the final inspection must find: "VST3", then "AU".
std::vector<std::string> required_labels(const app::TeskSettings& settings) {
  std::vector<std::string> labels;
  if (settings.installVst3) labels.emplace_back("VST3");
  if (settings.installAudioUnit) labels.emplace_back("AU");
  return labels;
}

// Copies the expanded `bundle` into the custom folder `target`: into a hidden sibling in that folder
// first (the same file system, so the final rename is one step), which then takes the bundle's place;
// the bundle there is replaced only once the new one is whole, and stays when the copy fails. Hidden
// siblings of a run that was killed are removed first.
awaitable<Done> copy_into_custom_folder(fs::path bundle, fs::path target) {
  const auto copy_failed = [](int error) {
    return fail("Could not copy the VST3 bundle to the custom directory: " + std::generic_category().message(error));
  };
  std::error_code error;
  fs::create_directories(target, error);
  if (error) co_return fail("Could not create the custom VST3 directory: " + error.message());
  const std::string name = bundle.filename().string();
  if (name.empty()) co_return fail("The VST3 bundle name is invalid.");
  host::UniqueFd folder(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) co_return copy_failed(errno);
  host::sweep_hidden_siblings(folder.get());
  const std::string staged = host::hidden_sibling_name(name);
  Command copy{"/usr/bin/ditto", {bundle.string(), (target / staged).string()}};
  auto copying = command_status(std::move(copy), "Could not copy the VST3 bundle to the custom directory");
  auto copied = co_await std::move(copying);
  if (copied) {
    if (auto placed = host::place_whole(folder.get(), staged, name); !placed) copied = copy_failed(placed.error());
  }
  if (!copied) (void)host::remove_tree_at(folder.get(), staged);
  co_return copied;
}

}  // namespace

fs::path fresh_mount_point() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return host::system_path("/Volumes") / (std::string("Kelvo Tesk ") + text);
}

awaitable<Done> install_custom_vst3(fs::path package, catalog::CatalogProduct product, app::TeskSettings settings) {
  if (!Choices(settings).custom_vst3) co_return Done{};
  // A blank or relative folder would make every step below relative to the working folder.
  const auto target = app::custom_vst3_folder(settings);
  if (!target) co_return fail(app::CUSTOM_VST3_REQUIRED);
  // Nothing of a package is expanded before it is known to be the maker's, as the helper requires.
  auto verifying = verify_installer_package(package);
  if (auto verified = co_await std::move(verifying); !verified) co_return verified;

  auto temporary = TemporaryFolder::create();
  if (!temporary) co_return fail("Could not prepare VST3 extraction: " + temporary.error());
  const fs::path expanded = temporary->path() / "expanded";
  Command expand{"/usr/sbin/pkgutil", {"--expand-full", package.string(), expanded.string()}};
  auto expanding = command_status(std::move(expand), "Could not extract the selected VST3 format");
  auto extracted = co_await std::move(expanding);
  if (!extracted) co_return extracted;

  std::vector<fs::path> bundles;
  if (auto searched = find_files(expanded, "vst3", bundles); !searched) co_return searched;
  if (bundles.size() != 1) {
    co_return fail("The " + product.name + " installer did not contain exactly one VST3 bundle.");
  }
  auto copying = copy_into_custom_folder(bundles.front(), *target);
  co_return co_await std::move(copying);
}

awaitable<Done> install_platform(catalog::CatalogProduct product, app::TeskSettings settings, fs::path installer,
                                 std::string release_version) {
  const std::string extension = installer.extension().string();
  if (extension != ".dmg" || !text::is_utf8(extension)) {
    co_return fail("The verified macOS installer is not a disk image.");
  }
  const fs::path mount_point = fresh_mount_point();
  Command attach{"/usr/bin/hdiutil",
                 {"attach", "-nobrowse", "-readonly", "-mountpoint", mount_point.string(), installer.string()}};
  auto attaching = command_status(std::move(attach), "The installer disk image could not be mounted");
  auto attached = co_await std::move(attaching);
  if (!attached) co_return attached;

  auto working = mounted_work(mount_point, product, settings, release_version);
  Done work = co_await std::move(working);
  auto detaching = runtime::run_process(host::system_path("/usr/bin/hdiutil"), {"detach", mount_point.string()},
                                       {.die_with_parent = true});
  auto detached = co_await std::move(detaching);
  if (!work) co_return work;  // the install's own error, whatever the detach did
  if (!detached || !detached->success()) {
    co_return fail("The installer finished, but its disk image could not be detached.");
  }
  co_return Done{};
}

awaitable<OperationOutcome> install_pipeline(const api::TeskApi& api, std::string product_id) {
  const app::TeskSettings settings = app::load_settings();
  if (auto allowed = check_before_download(settings); !allowed) co_return fail(allowed.error());
  if (Choices(settings).need_service()) {
    // Before anything is downloaded.
    if (auto admission = admitted(settings); !admission) co_return fail(admission.error());
  }
  auto catalogue = app::operation_catalog();
  if (!catalogue) co_return fail(catalogue.error());
  auto product = product_by_id(std::move(catalogue->products), product_id);
  if (!product) co_return fail(product.error());
  const auto release = product->platforms.find(std::string(catalog::MACOS_PLATFORM));
  if (release == product->platforms.end()) co_return fail("No installer is available for this platform.");

  // Held until the installer is deleted below, so another run's start leaves it alone meanwhile.
  const DownloadsHold held = DownloadsHold::take();
  auto downloading = download_verified(api, product_id, release->second);
  auto installer = co_await std::move(downloading);
  if (!installer) co_return fail(installer.error());
  emit(product_id, "installing", 0.82, "Installing selected formats");
  auto installing = install_platform(*product, settings, *installer, release->second.version);
  Done installed = co_await std::move(installing);
  std::error_code ignored;
  fs::remove(*installer, ignored);
  if (!installed) co_return fail(installed.error());

  const app::InstallationState state = app::inspect_product(product->id, settings);
  for (const auto& label : required_labels(settings)) {
    if (std::find(state.installed_formats.begin(), state.installed_formats.end(), label) ==
        state.installed_formats.end()) {
      co_return fail(product->name + " finished installing, but a selected plug-in format was not found.");
    }
  }
  emit(product_id, "completed", 1, product->name + " installed");
  co_return OperationResult{product->id, "installed", state.installed_version.value_or(release->second.version)};
}

awaitable<OperationOutcome> install_product(const api::TeskApi& api, InstallLock& lock, std::string product_id,
                                            UpdateActivity& gate) {
  Pipeline pipeline = [client = &api, product_id] { return install_pipeline(*client, product_id); };
  return run_operation(lock, std::move(product_id), std::move(pipeline), gate);
}

}  // namespace installer
