#include "requests.hpp"

#include "host/codesign/codesign.hpp"
#include "host/system.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace fs = std::filesystem;

namespace helper {
namespace {

constexpr std::array<const char*, 4> ALLOWED_PRODUCTS{"Pellin", "Ondrail", "BORVANE", "Quilem"};

const char* const UNSUPPORTED = "The requested installer operation is not supported.";
const char* const INSTALL_NOT_ALLOWED = "The requested product installation is not allowed.";
const char* const LOCATION_REFUSED = "The installer package could not be read from a supported location.";
const char* const NOT_VERIFIED = "The installer package could not be verified as a Kelvo Audio package.";
const char* const CHOICES_FAILED = "The selected plug-in formats could not be prepared.";
const char* const INSTALL_FAILED = "macOS could not install the selected Kelvo product.";
const char* const REMOVAL_NOT_ALLOWED = "The requested product removal is not allowed.";
const char* const REMOVAL_FAILED = "The Kelvo product could not be removed.";
const char* const STANDALONE_NOT_ALLOWED = "The requested standalone removal is not allowed.";
const char* const STANDALONE_FAILED = "PELLIN Standalone could not be removed.";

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
  int fd = ::mkstemp(temp.data());
  bool ok = fd >= 0;
  for (uint32_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd, xml + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<uint32_t>(n);
  }
  std::free(xml);
  if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    if (fd >= 0) ::unlink(temp.c_str());
    return std::nullopt;
  }
  return target;
}

// The package the caller named lives where the caller can change it (a temporary folder of the
// user's). The helper checks and installs a copy in its own folder, so what was verified is what gets
// installed. The file is opened without following a link and must still be a regular file.
std::optional<fs::path> stage_package(const std::string& resolved) {
  int in = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::nullopt;
  }
  fs::path dir = temporary_directory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  fs::path target = dir / ("kelvo-tesk-package-" + uuid_text() + ".pkg");
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) {
    if (out >= 0) ::unlink(target.c_str());
    return std::nullopt;
  }
  return target;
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
  auto package = stage_package(*resolved);
  if (!package) return LOCATION_REFUSED;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } staged{*package};
  // 3. Signature: a Developer ID Installer signature of the helper's own team.
  TaskResult check = runTask(host::system_path("/usr/sbin/pkgutil"), {"--check-signature", package->string()});
  std::optional<std::string> team = team_identifier();
  if (check.status != 0 || check.output.find("Developer ID Installer") == std::string::npos || !team ||
      team->empty() || check.output.find("(" + *team + ")") == std::string::npos)
    return NOT_VERIFIED;
  // 4. Choice changes.
  auto choices = write_choice_changes(request);
  if (!choices) return CHOICES_FAILED;
  // 5. Install, 6. clean up whatever the result.
  TaskResult result = runTask(host::system_path("/usr/sbin/installer"), {"-applyChoiceChangesXML", choices->string(),
                                                                         "-pkg", package->string(), "-target", "/"});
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
  auto info = host::codesign::signing_information("/proc/self/exe");
  if (!info) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    info = host::codesign::signing_information(self);
    if (!info) return std::nullopt;
  }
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
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.output = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawn_error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    const char* description = std::strerror(spawn_error);
    result.output = description && *description ? description : "Could not start system installer.";
    return result;
  }
  // Drain the one shared pipe to its end while the tool runs, so a talkative tool never blocks.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  result.output = runtime::utf8_valid(bytes) ? bytes : std::string();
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
