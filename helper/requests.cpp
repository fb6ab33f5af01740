#include "requests.hpp"

#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "host/flatpkg/verify.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"
#include "runtime/process.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <plist/plist.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace helper {
namespace {

constexpr std::array<const char*, 4> ALLOWED_PRODUCTS{"Pellin", "Ondrail", "BORVANE", "Quilem"};

const char* const UNSUPPORTED = "The requested installer operation is not supported.";
const char* const INSTALL_NOT_ALLOWED = "The requested product installation is not allowed.";
const char* const LOCATION_REFUSED = "The installer package could not be read from a supported location.";
const char* const NOT_VERIFIED = host::flatpkg::PACKAGE_NOT_VERIFIED;
const char* const CHOICES_FAILED = "The selected plug-in formats could not be prepared.";
const char* const INSTALL_FAILED = "macOS could not install the selected Kelvo product.";
const char* const REMOVAL_NOT_ALLOWED = "The requested product removal is not allowed.";
const char* const REMOVAL_FAILED = "The Kelvo product could not be removed.";
const char* const STANDALONE_NOT_ALLOWED = "The requested standalone removal is not allowed.";
const char* const STANDALONE_FAILED = "PELLIN Standalone could not be removed.";

using host::UniqueFd;

bool allowed_product(const std::string& name) {
  return std::find_if(ALLOWED_PRODUCTS.begin(), ALLOWED_PRODUCTS.end(),
                      [&](const char* p) { return name == p; }) != ALLOWED_PRODUCTS.end();
}

bool ends_with_pkg(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".pkg";
}

// The accepted prefixes, under the (resolved) host root.
std::vector<std::string> accepted_prefixes() {
  std::error_code ec;
  std::string root = fs::canonical(host::root(), ec).string();
  if (ec || root == "/") root.clear();
  return {root + "/private/var/folders/", root + "/private/tmp/", root + "/Volumes/"};
}

// Removes every existing path in order; the first failure ends with its description.
std::optional<std::string> remove_existing(const std::vector<fs::path>& paths, const char* fallback) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;  // a symbolic link counts when its target exists
    fs::remove_all(path, ec);
    if (ec) {
      std::string description = ec.message();
      return description.empty() ? std::string(fallback) : description;
    }
  }
  return std::nullopt;
}

std::string uuid_text() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

// The choice-changes property list, written complete under a temporary name that then takes the final one.
std::optional<fs::path> write_choice_changes(const HelperRequest& request) {
  fs::path dir = temporary_directory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  ::chmod(dir.c_str(), 0700);

  plist_t root = plist_new_array();
  const std::pair<const char*, bool> choices[] = {
      {"choice_au", request.audio_unit}, {"choice_vst3", request.vst3}, {"choice_standalone", request.standalone}};
  for (const auto& [identifier, selected] : choices) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "choiceIdentifier", plist_new_string(identifier));
    plist_dict_set_item(dict, "choiceAttribute", plist_new_string("selected"));
    plist_dict_set_item(dict, "attributeSetting", plist_new_bool(selected));
    plist_array_append_item(root, dict);
  }
  char* xml = nullptr;
  uint32_t size = 0;
  plist_to_xml(root, &xml, &size);
  plist_free(root);
  if (xml == nullptr) return std::nullopt;

  fs::path target = dir / ("kelvo-tesk-choices-" + uuid_text() + ".plist");
  std::string temp = target.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  const bool created = static_cast<bool>(fd);
  bool ok = created;
  for (uint32_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd.get(), xml + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  std::free(xml);
  // A close that reports an error is a write that did not reach the file.
  if (fd && (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    if (created) ::unlink(temp.c_str());
    return std::nullopt;
  }
  return target;
}

// Opens the resolved package without leaving the accepted folder it resolved into: beneath that
// folder's descriptor, with no symbolic link on the way (a folder the caller swapped for a link since
// the path was resolved is refused, not followed), and without waiting (a FIFO put in its place
// opens at once and is refused). It must be a regular file no larger than any installer.
UniqueFd open_confined(const std::string& resolved) {
  for (const auto& prefix : accepted_prefixes()) {
    if (!resolved.starts_with(prefix)) continue;
    open_how folder_how{};
    folder_how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    folder_how.resolve = RESOLVE_NO_SYMLINKS;
    UniqueFd folder(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, prefix.c_str(), &folder_how, sizeof folder_how)));
    if (!folder) return {};
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string beneath = resolved.substr(prefix.size());
    UniqueFd file(static_cast<int>(::syscall(SYS_openat2, folder.get(), beneath.c_str(), &how, sizeof how)));
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > host::flatpkg::PACKAGE_SIZE_LIMIT)
      return {};
    return file;
  }
  return {};
}

// Copies `from` into `to` in the kernel, at most the size limit; false when there is more (a file
// that grew since it was measured) or the copy fails. Between file systems that cannot copy to each
// other directly, the kernel's file-to-file transfer does the same.
bool copy_within_limit(int from, int to) {
  constexpr std::uint64_t LIMIT = host::flatpkg::PACKAGE_SIZE_LIMIT;
  std::uint64_t copied = 0;
  bool copy_range = true;
  for (;;) {
    const std::size_t wanted = static_cast<std::size_t>(LIMIT + 1 - copied);  // one more shows a larger file
    const ssize_t n = copy_range ? ::copy_file_range(from, nullptr, to, nullptr, wanted, 0)
                                 : ::sendfile(to, from, nullptr, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copy_range && copied == 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS)) {
      copy_range = false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    copied += static_cast<std::uint64_t>(n);
    if (copied > LIMIT) return false;
  }
}

// The package the caller named lives where the caller can change it (a temporary folder of the
// user's). The helper checks and installs a copy in its own folder, so what was verified is what gets
// installed; the copy stays open for the helper's own reading of it.
struct StagedPackage {
  fs::path path;
  UniqueFd file;
  StagedPackage(fs::path p, UniqueFd f) : path(std::move(p)), file(std::move(f)) {}
  StagedPackage(StagedPackage&& other) noexcept : path(std::exchange(other.path, {})), file(std::move(other.file)) {}
  ~StagedPackage() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::optional<StagedPackage> stage_package(const std::string& resolved) {
  UniqueFd in = open_confined(resolved);
  if (!in) return std::nullopt;
  fs::path dir = temporary_directory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  fs::path target = dir / ("kelvo-tesk-package-" + uuid_text() + ".pkg");
  UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::nullopt;
  StagedPackage staged(std::move(target), std::move(out));
  if (!copy_within_limit(in.get(), staged.file.get())) return std::nullopt;
  return staged;
}

std::optional<std::string> install(const HelperRequest& request,
                                   const std::function<std::optional<std::string>()>& team_identifier) {
  // 1. Admission.
  if (!allowed_product(request.product) || !(request.audio_unit || request.vst3 || request.standalone) ||
      (request.standalone && request.product != "Pellin"))
    return INSTALL_NOT_ALLOWED;
  // 2. Location: from here on only the resolved path is used, through a private copy of it.
  auto resolved = resolve_package_location(request.package);
  if (!resolved) return LOCATION_REFUSED;
  auto staged = stage_package(*resolved);
  if (!staged) return LOCATION_REFUSED;
  const std::string package = staged->path.string();
  // 3. Signature: a Developer ID Installer signature, by a certificate of the helper's own team.
  TaskResult check = runTask(host::system_path("/usr/sbin/pkgutil"), {"--check-signature", package});
  if (!host::flatpkg::installer_package_verified(check.status, check.output, team_identifier(), staged->file.get()))
    return NOT_VERIFIED;
  // 4. Choice changes.
  auto choices = write_choice_changes(request);
  if (!choices) return CHOICES_FAILED;
  // 5. Install, 6. clean up whatever the result.
  TaskResult result = runTask(host::system_path("/usr/sbin/installer"), {"-applyChoiceChangesXML", choices->string(),
                                                                         "-pkg", package, "-target", "/"});
  std::error_code ec;
  fs::remove(*choices, ec);
  if (result.status != 0) return INSTALL_FAILED;
  return std::nullopt;
}

std::optional<std::string> uninstall(const HelperRequest& request) {
  if (!allowed_product(request.product)) return REMOVAL_NOT_ALLOWED;
  std::vector<std::string> names{request.product};
  if (request.product == "Pellin") names = {"PELLIN", "Pellin"};
  std::vector<fs::path> paths;
  for (const auto& name : names) {
    paths.push_back(host::system_path("/Library/Audio/Plug-Ins/Components/" + name + ".component"));
    paths.push_back(host::system_path("/Library/Audio/Plug-Ins/VST3/" + name + ".vst3"));
  }
  return remove_existing(paths, REMOVAL_FAILED);
}

std::optional<std::string> uninstall_standalone(const HelperRequest& request) {
  if (request.product != "Pellin") return STANDALONE_NOT_ALLOWED;
  return remove_existing({host::system_path("/Applications/PELLIN.app"), host::system_path("/Applications/Pellin.app")},
                         STANDALONE_FAILED);
}

}  // namespace

std::optional<HelperRequest> decode_request(const host::xpc::Object& message) {
  const auto* dict = std::get_if<host::xpc::Dictionary>(&message);
  if (dict == nullptr) return std::nullopt;
  HelperRequest request;
  auto text = [&](const char* key) {
    const std::string* value = host::xpc::get_string(*dict, key);
    return value ? *value : std::string();
  };
  request.operation = text("operation");
  request.product = text("product");
  request.package = text("package");
  request.audio_unit = host::xpc::get_bool(*dict, "audioUnit");
  request.vst3 = host::xpc::get_bool(*dict, "vst3");
  request.standalone = host::xpc::get_bool(*dict, "standalone");
  return request;
}

host::xpc::Dictionary make_reply(const std::optional<std::string>& error) {
  host::xpc::Dictionary reply{{"ok", !error.has_value()}};
  if (error) reply.emplace("error", *error);
  return reply;
}

std::optional<std::string> ownTeamIdentifier() {
  auto info = host::codesign::own_signing_information();
  if (!info) return std::nullopt;
  return info->team_identifier;
}

fs::path temporary_directory() {
  return host::system_path("/private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T");
}

std::optional<std::string> resolve_package_location(const std::string& package) {
  // A path that is not valid UTF-8 matches nothing.
  if (package.empty() || package.front() != '/' || !runtime::utf8_valid(package)) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(package.c_str(), resolved) == nullptr || std::strlen(resolved) >= 1024) return std::nullopt;
  std::string path = resolved;
  if (!ends_with_pkg(path)) return std::nullopt;
  bool inside = false;
  for (const auto& prefix : accepted_prefixes()) inside = inside || path.starts_with(prefix);
  if (!inside) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

TaskResult runTask(const fs::path& program, const std::vector<std::string>& arguments) {
  TaskResult result;
  // One pipe for both streams, drained while the tool runs, so a talkative tool never blocks.
  auto output = runtime::run_process_sync(program, arguments, {.merge_error = true});
  if (!output) {
    result.output = output.error().empty() ? "Could not start system installer." : output.error();
    return result;
  }
  result.status = output->signal != 0 ? output->signal : output->status;
  result.output = runtime::utf8_valid(output->out) ? output->out : std::string();
  return result;
}

std::optional<std::string> handle_request(const HelperRequest& request,
                                          const std::function<std::optional<std::string>()>& team_identifier) {
  if (request.operation == "install") return install(request, team_identifier);
  if (request.operation == "uninstall") return uninstall(request);
  if (request.operation == "uninstallStandalone") return uninstall_standalone(request);
  return UNSUPPORTED;
}

}  // namespace helper
