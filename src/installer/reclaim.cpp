#include "installer/reclaim.hpp"

#include "catalog/paths.hpp"
#include "catalog/settings.hpp"
#include "host/beneath.hpp"
#include "host/owner.hpp"
#include "host/system.hpp"
#include "host/update/staging.hpp"
#include "installer/download.hpp"
#include "installer/lifecycle.hpp"
#include "runtime/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <system_error>

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXPANSION_PREFIX = "kelvo-tesk-vst3-";
constexpr std::string_view MOUNT_PREFIX = "Kelvo Tesk ";

// A version-4 UUID in its hyphenated lower-case form, as the mount points are named.
bool install_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool install_mount_name(std::string_view name) {
  return name.starts_with(MOUNT_PREFIX) && install_uuid(name.substr(MOUNT_PREFIX.size()));
}

// The value after the colon of a report line, as a number; 0 when there is none.
template <class Number>
Number field_value(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view text = line.substr(colon + 1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  Number value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return 0;
  return value;
}

// The folder `path` opened for work relative to it (a link on the way is the user's own choice).
host::UniqueFd open_folder(const fs::path& path) {
  return host::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Detaches the images of installs whose process has ended. Only what the system reports attached
// is touched: a folder of a mount point's name that no attached image names was made by someone
// else (by hand, or by another user in the shared "/Volumes") and is left as it is; and when the
// report cannot be had, nothing is detached on a guess.
boost::asio::awaitable<void> reclaim_mounts() {
  const fs::path hdiutil = host::system_path("/usr/bin/hdiutil");
  auto asking = runtime::run_process(hdiutil, {"info"}, {.die_with_parent = true});
  auto info = co_await std::move(asking);
  if (!info || !info->success()) co_return;
  for (const auto& image : install_images(info->out)) {
    if (attached_by_running_process(image)) continue;  // an install of a running process
    auto detaching = runtime::run_process(hdiutil, {"detach", image.mount_point.string()}, {.die_with_parent = true});
    (void)co_await std::move(detaching);
  }
}

// Copies into the custom VST3 folder that a killed run left as hidden siblings.
void reclaim_custom_copies() {
  const auto folder = app::custom_vst3_folder(app::load_settings());
  if (!folder) return;
  if (const host::UniqueFd fd = open_folder(*folder)) host::sweep_hidden_siblings(fd.get());
}

// The self-update's staging folders beside this process's bundle whose owner has ended.
void reclaim_update_staging() {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return;
  const auto bundle = lifecycle::enclosing_bundle(executable);
  if (!bundle || !bundle->has_parent_path()) return;
  if (const host::UniqueFd parent = open_folder(bundle->parent_path()))
    host::remove_orphans(parent.get(), update::staging_prefix(bundle->filename().string()));
}

}  // namespace

std::string expansion_folder_prefix() { return std::string(EXPANSION_PREFIX) + host::owner_token() + "-"; }

std::vector<AttachedImage> install_images(std::string_view info) {
  const fs::path volumes = host::system_path("/Volumes");
  std::vector<AttachedImage> images;
  int process = 0;
  std::uint64_t started = 0;
  while (!info.empty()) {
    const auto end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info.remove_prefix(end == std::string_view::npos ? info.size() : end + 1);
    if (line.starts_with("=====")) {
      process = 0;
      started = 0;
    } else if (line.starts_with("process ID")) {
      process = field_value<int>(line);
    } else if (line.starts_with("process start")) {
      started = field_value<std::uint64_t>(line);
    } else if (line.starts_with("/dev/")) {
      const auto tab = line.rfind('\t');
      if (tab == std::string_view::npos) continue;
      const fs::path point(std::string(line.substr(tab + 1)));
      if (point.parent_path() == volumes && install_mount_name(point.filename().string()))
        images.push_back({point, process, started});
    }
  }
  return images;
}

bool attached_by_running_process(const AttachedImage& image) {
  return image.process > 1 && host::owner_runs({image.process, image.started});
}

boost::asio::awaitable<void> reclaim_leftovers(InstallLock& lock) {
  // Held throughout, so no operation of this process downloads, mounts, expands or copies meanwhile.
  auto held = co_await lock.acquire();
  // A downloaded installer (or its ".part") lives only for its install: whatever is in the folder
  // is left over, unless another run of this user downloads or installs meanwhile (it holds the
  // folder): then it waits for a start when none does.
  if (auto downloads = paths::downloads_dir()) {
    if (const host::UniqueFd folder = downloads_held_alone(*downloads)) {
      for (const auto& name : host::entry_names(folder.get()).value_or(std::vector<std::string>{})) {
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          ::unlinkat(folder.get(), name.c_str(), 0);
      }
    }
  }
  std::error_code error;
  if (const host::UniqueFd temporary = open_folder(fs::temp_directory_path(error)); !error && temporary)
    host::remove_orphans(temporary.get(), EXPANSION_PREFIX);
  reclaim_custom_copies();
  reclaim_update_staging();
  auto mounts = reclaim_mounts();
  co_await std::move(mounts);
}

}  // namespace installer
