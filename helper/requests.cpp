#include "requests.hpp"

#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "host/beneath.hpp"
#include "host/flatpkg/verify.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"
#include "runtime/process.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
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
const char* const PACKAGE_TOO_LARGE = "The installer package is larger than any Kelvo Audio installer.";
const std::string COPY_FAILED = "The installer package could not be copied for installation: ";
const char* const REMOVAL_NOT_ALLOWED = "The requested product removal is not allowed.";
const char* const REMOVAL_FAILED = "The Kelvo product could not be removed.";
const char* const STANDALONE_NOT_ALLOWED = "The requested standalone removal is not allowed.";
const char* const STANDALONE_FAILED = "PELLIN Standalone could not be removed.";

using host::UniqueFd;

// The names of the files the helper keeps in its temporary folder while a request runs.
constexpr std::string_view STAGED_PACKAGE_PREFIX = "kelvo-tesk-package-";
constexpr std::string_view CHOICES_PREFIX = "kelvo-tesk-choices-";
// The system folders the helper writes into (through the installer tool) or removes from.
constexpr std::string_view COMPONENTS = host::COMPONENTS_FOLDER;
constexpr std::string_view VST3 = host::VST3_FOLDER;
constexpr std::string_view APPLICATIONS = host::APPLICATIONS_FOLDER;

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

// The description of a removal failure: the system's, else the fixed text.
std::string removal_failure(int error, const char* fallback) {
  std::string description = error != 0 ? std::generic_category().message(error) : std::string();
  return description.empty() ? std::string(fallback) : description;
}

// One entry of a fixed system folder: "/Library/Audio/Plug-Ins/VST3" and "Quilem.vst3".
struct SystemEntry {
  std::string_view folder;
  std::string name;
};

// Removes the entries that exist, in order; the first failure ends with its description. Each folder
// is resolved beneath the host root without following a link, and removal happens beneath that
// descriptor only: a folder replaced by a link (or lying behind one) is refused with the removal
// text before anything is removed. Every entry is renamed to a hidden sibling before it is deleted,
// so a kill leaves it whole or gone; hidden siblings an earlier run left behind are removed first.
std::optional<std::string> remove_existing(const std::vector<SystemEntry>& entries, const char* fallback) {
  std::map<std::string_view, host::UniqueFd> folders;
  for (const auto& entry : entries) {
    if (folders.contains(entry.folder)) continue;
    host::UniqueFd fd = host::open_system_folder(entry.folder);
    if (!fd && errno != ENOENT) return fallback;  // a link, or nothing it may be resolved through
    if (fd) host::sweep_hidden_siblings(fd.get());
    folders.emplace(entry.folder, std::move(fd));
  }
  for (const auto& entry : entries) {
    const host::UniqueFd& folder = folders.at(entry.folder);
    struct stat st{};
    // A symbolic link counts when its target exists; it is removed itself, never its target.
    if (!folder || ::fstatat(folder.get(), entry.name.c_str(), &st, 0) != 0) continue;
    if (auto removed = host::remove_whole(folder.get(), entry.name); !removed && removed.error() != ENOENT)
      return removal_failure(removed.error(), fallback);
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

  fs::path target = dir / (std::string(CHOICES_PREFIX) + uuid_text() + ".plist");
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
// opens at once and is refused). It must be a regular file; `too_large` tells one larger than any
// installer.
UniqueFd open_confined(const std::string& resolved, bool& too_large) {
  for (const auto& prefix : accepted_prefixes()) {
    if (!resolved.starts_with(prefix)) continue;
    UniqueFd folder = host::open_folder_without_links(prefix);
    if (!folder) return {};
    UniqueFd file = host::open_beneath(folder.get(), resolved.substr(prefix.size()), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    too_large = static_cast<std::uint64_t>(st.st_size) > host::flatpkg::PACKAGE_SIZE_LIMIT;
    return too_large ? UniqueFd() : std::move(file);
  }
  return {};
}

// Copies `from` into `to` in the kernel, at most the size limit; the errno of a failed copy, EFBIG
// when there is more (a file that grew since it was measured). Between file systems that cannot copy
// to each other directly, the kernel's file-to-file transfer does the same.
int copy_within_limit(int from, int to) {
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
    if (n < 0) return errno;
    if (n == 0) return 0;
    copied += static_cast<std::uint64_t>(n);
    if (copied > LIMIT) return EFBIG;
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

// The private copy, or the text of the failure: a package that cannot be opened where it was
// resolved is refused for its location; a copy that fails (no space left, a package beyond the size
// limit) says so.
std::expected<StagedPackage, std::string> stage_package(const std::string& resolved) {
  bool too_large = false;
  UniqueFd in = open_confined(resolved, too_large);
  if (too_large) return std::unexpected(PACKAGE_TOO_LARGE);
  if (!in) return std::unexpected(LOCATION_REFUSED);
  fs::path dir = temporary_directory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  fs::path target = dir / (std::string(STAGED_PACKAGE_PREFIX) + uuid_text() + ".pkg");
  UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(COPY_FAILED + std::generic_category().message(errno));
  StagedPackage staged(std::move(target), std::move(out));
  if (const int error = copy_within_limit(in.get(), staged.file.get()); error != 0)
    return std::unexpected(error == EFBIG ? std::string(PACKAGE_TOO_LARGE)
                                          : COPY_FAILED + std::generic_category().message(error));
  return staged;
}

// Whether every folder the request installs into is either missing (the installer tool then makes
// it beneath its opened parent) or reached from the host root without a symbolic link.
bool install_folders_unlinked(const HelperRequest& request) {
  const std::pair<bool, std::string_view> folders[] = {
      {request.audio_unit, COMPONENTS}, {request.vst3, VST3}, {request.standalone, APPLICATIONS}};
  for (const auto& [chosen, folder] : folders) {
    if (!chosen) continue;
    const UniqueFd opened = host::open_system_folder(folder);
    if (!opened && errno != ENOENT) return false;
  }
  return true;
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
  if (!staged) return staged.error();
  const std::string package = staged->path.string();
  // 3. Signature: a Developer ID Installer signature, by a certificate of the helper's own team.
  TaskResult check = runTask(host::system_path("/usr/sbin/pkgutil"), {"--check-signature", package});
  if (!host::flatpkg::installer_package_verified(check.status, check.output, team_identifier(), staged->file.get()))
    return NOT_VERIFIED;
  // The folders the chosen formats go into, beneath the host root: a link on the way fails the
  // install before anything is written, in the folder the link names or anywhere else.
  if (!install_folders_unlinked(request)) return INSTALL_FAILED;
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
  std::vector<SystemEntry> entries;
  for (const auto& name : names) {
    entries.push_back({COMPONENTS, name + ".component"});
    entries.push_back({VST3, name + ".vst3"});
  }
  return remove_existing(entries, REMOVAL_FAILED);
}

std::optional<std::string> uninstall_standalone(const HelperRequest& request) {
  if (request.product != "Pellin") return STANDALONE_NOT_ALLOWED;
  return remove_existing({{APPLICATIONS, "PELLIN.app"}, {APPLICATIONS, "Pellin.app"}}, STANDALONE_FAILED);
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
  // A tool dies with the helper: a helper that ends never leaves it working on behind the reply the
  // application was given.
  auto output = runtime::run_process_sync(program, arguments, {.merge_error = true, .die_with_parent = true});
  if (!output) {
    result.output = output.error().empty() ? "Could not start system installer." : output.error();
    return result;
  }
  result.status = output->signal != 0 ? output->signal : output->status;
  result.output = runtime::utf8_valid(output->out) ? output->out : std::string();
  return result;
}

void reclaim_leftovers() {
  std::error_code ec;
  for (fs::directory_iterator it(temporary_directory(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(STAGED_PACKAGE_PREFIX) || name.starts_with(CHOICES_PREFIX)) fs::remove(it->path(), ignored);
  }
  host::sweep_install_folders();
}

std::optional<std::string> handle_request(const HelperRequest& request,
                                          const std::function<std::optional<std::string>()>& team_identifier) {
  reclaim_leftovers();
  if (request.operation == "install") return install(request, team_identifier);
  if (request.operation == "uninstall") return uninstall(request);
  if (request.operation == "uninstallStandalone") return uninstall_standalone(request);
  return UNSUPPORTED;
}

}  // namespace helper
