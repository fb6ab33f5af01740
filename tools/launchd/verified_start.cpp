// The verified start of a launch daemon: what launchd checks of a registered daemon, and the start of
// exactly the bytes it checked.
#include "launchd.hpp"

#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "host/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using host::UniqueFd;

namespace launchd {
namespace {

// Program and property-list paths are given relative to the bundle and begin with this prefix; its
// length is cut off so that they can be opened beneath the descriptor of Contents.
constexpr std::string_view CONTENTS = "Contents/";
// Reads of the property list stop at 1 MiB (1 << 20 bytes).
constexpr std::uint64_t MAX_PLIST_SIZE = 1 << 20;

// A mach-service name that names a socket in the services' folder and nothing else.
bool valid_service_name(const std::string& name) {
  // A name must be a single entry of the services' folder. For example, "com.example.helper"
  // passes, while "", "..", "a/b" or a name of 100 characters or more fails.
  return !name.empty() && name.size() < 100 && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The static mutex keeps lines from concurrent callers whole. Each call creates the folder and
// reopens the log for appending. A failed open writes nothing and reports nothing.
void log_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  fs::path file = host::system_path("/private/var/log/kelvo-launchd.log");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::app) << line << '\n';
}

// The environment is built afresh here, so nothing of the caller's environment reaches a daemon.
std::vector<std::string> daemon_environment() {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "KELVO_HOST_ROOT=" + host::root().string()};
}

std::expected<VerifiedDaemon, std::string> verify_daemon(const host::services::Registration& registration) {
  if (registration.team.empty()) return std::unexpected("no team was recorded when it was registered");
  if (!registration.bundle.is_absolute()) return std::unexpected("the registered bundle is no absolute path");
  // O_NOFOLLOW refuses a bundle that is itself a link. Every later lookup starts from this
  // descriptor, not from the path again.
  UniqueFd bundle(::open(registration.bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle) return std::unexpected("the bundle cannot be opened: " + std::string(std::strerror(errno)));
  UniqueFd contents = host::open_beneath(bundle.get(), "Contents", O_PATH | O_DIRECTORY);
  if (!contents) return std::unexpected("the bundle has no Contents");

  // The property list, read once: these bytes are judged and these bytes are used.
  const std::string plist_path = host::services::daemon_plist_in_bundle(registration.plist_name);
  // This same relative name both opens the file and looks up its seal, so the name that is judged
  // is the name that was read.
  const std::string plist_in_contents = plist_path.substr(CONTENTS.size());
  // O_NONBLOCK keeps the open of a FIFO from hanging, and the S_ISREG test then rejects anything
  // but a regular file.
  UniqueFd plist = host::open_beneath(contents.get(), plist_in_contents, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!plist || ::fstat(plist.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("the property list is not a file inside the bundle");
  std::string bytes;
  // The read is bounded both by MAX_PLIST_SIZE and by a 10-second deadline.
  if (!host::read_pieces(plist.get(), MAX_PLIST_SIZE, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                         [&](std::string_view piece) { bytes.append(piece); }))
    return std::unexpected("the property list is unreadable");
  auto description = host::services::describe_daemon(bytes);
  if (!description) return std::unexpected(description.error());
  if (!description->program.starts_with(CONTENTS))
    return std::unexpected("the program " + description->program + " is not inside the bundle's Contents");
  for (const auto& service : description->mach_services)
    if (!valid_service_name(service)) return std::unexpected("the mach service " + service + " is not a valid name");

  // The program is sealed from the Contents descriptor under the path that follows "Contents/".
  // The signature checks below judge that sealed copy.
  auto program = host::codesign::seal_program(contents.get(), description->program.substr(CONTENTS.size()));
  if (!program) return std::unexpected(description->program + ": " + program.error());
  if (!program->info.anchored) return std::unexpected("the program's signature is not trusted");
  if (program->info.team_identifier != registration.team)
    return std::unexpected("the program is signed by team \"" + program->info.team_identifier +
                           "\", not by the registered team \"" + registration.team + "\"");
  // The seal map is keyed by the path relative to Contents. Its SHA-256 must match the bytes read
  // above, so a property list edited after signing fails here.
  auto sealed = program->content.sealed.find(plist_in_contents);
  if (sealed == program->content.sealed.end() || sealed->second != host::codesign::sha256_hex(bytes))
    return std::unexpected("the property list is not sealed by the program's signature");
  return VerifiedDaemon{std::move(*description), std::move(*program)};
}

// The fingerprint has one "dev:ino:mode:size:mtime:ctime;" entry per path, or "-;" for a path that
// is missing. With an empty program, only the bundle and the property list count. lstat means that
// replacing a file with a link also changes the print.
std::string daemon_fingerprint(const host::services::Registration& registration, const std::string& program) {
  std::string print;
  const fs::path bundle = registration.bundle;
  std::vector<fs::path> paths{bundle, bundle / host::services::daemon_plist_in_bundle(registration.plist_name)};
  if (!program.empty()) {
    paths.push_back(bundle / program);
    paths.push_back(host::codesign::signature_path(bundle / program));
  }
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      print += "-;";
      continue;
    }
    print += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) + ":" +
             std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec) + ";";
  }
  return print;
}

std::string exec_daemon(VerifiedDaemon& daemon, int listening) {
  // The sealed copies go to the numbers after the listening sockets, without close-on-exec.
  const int code = 3 + listening, signature = code + 1;
  // The copies are made first, above the signature's number, so that dup2 cannot overwrite an
  // original that already sits on 5 or 6. dup2 leaves the targets without close-on-exec.
  UniqueFd code_copy(::fcntl(daemon.program.code.get(), F_DUPFD_CLOEXEC, signature + 1));
  UniqueFd signature_copy(::fcntl(daemon.program.signature.get(), F_DUPFD_CLOEXEC, signature + 1));
  if (!code_copy || !signature_copy || ::dup2(code_copy.get(), code) < 0 || ::dup2(signature_copy.get(), signature) < 0)
    return std::string("cannot hand over the program: ") + std::strerror(errno);
  std::vector<std::string> environment = daemon_environment();
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  // LISTEN_PID stays true because execve keeps the process ID.
  if (listening > 0 && fds != nullptr && pid != nullptr) {
    environment.push_back(std::string("LISTEN_FDS=") + fds);
    environment.push_back(std::string("LISTEN_PID=") + pid);  // this process, which the daemon becomes
  }
  environment.push_back(std::string(host::codesign::SIGNATURE_DESCRIPTOR_VARIABLE) + "=" + std::to_string(signature));
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  // Starting through the descriptor runs the sealed bytes that were checked, not whatever the
  // bundle's path holds now.
  std::string path = "/proc/self/fd/" + std::to_string(code);
  char* argv[] = {path.data(), nullptr};
  ::execve(path.c_str(), argv, env.data());
  return std::string("cannot start the program: ") + std::strerror(errno);
}

}  // namespace launchd
