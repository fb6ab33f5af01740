// kelvo-launchd: the host's stand-in for launchd's on-demand start of launch daemons.
//
//   kelvo-launchd                    serves the registry and starts the registered daemons on demand
//   kelvo-launchd start NAME.plist   the verified start of one registered daemon in place of this
//                                    process, for a service manager that listens for it (systemd)
//
// The registry (the ServiceManagement registry under the host root) is this stand-in's own: it writes
// it on the requests of its registry service (registry_service.cpp) and reads only records it wrote.
// For every registered and approved daemon it listens on the daemon's mach-service sockets; when a
// client knocks and the daemon is not running, it starts the daemon with the listening socket as
// descriptor 3 (LISTEN_FDS/LISTEN_PID), and listens itself again once the daemon has ended. A daemon
// is started only as its signed bundle registered it (verified_start.cpp), and what runs is the very
// bytes checked: its program is copied into sealed memory, judged there and started from there. A
// daemon whose files fail the check is not served: its sockets go, until its files change again.
// Events are logged, one line each, to <root>/private/var/log/kelvo-launchd.log ("serving LABEL",
// "started LABEL PID", "exited LABEL PID STATUS", "refused LABEL: REASON", ...). Daemons get
// launchd's clean environment, whatever this stand-in was started with.
// Ends on SIGTERM or SIGINT, stopping the daemons it started.
#include "launchd.hpp"

#include "host/system.hpp"
#include "host/xpc/xpc.hpp"
#include "runtime/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using launchd::log_line;

namespace {

volatile sig_atomic_t stopping = 0;

struct Daemon {
  host::services::Registration registration;
  host::services::DaemonDescription description;
  std::vector<int> sockets;
  std::vector<fs::path> socket_paths;
  std::optional<runtime::Child> child;  // the running daemon
  std::chrono::steady_clock::time_point last_start{};
  std::string fingerprint;  // of its files when they were last checked
};

// A daemon whose files failed the check, and what they looked like then.
struct Refusal {
  host::services::Registration registration;
  std::string program;
  std::string fingerprint;
};

// As launchd does, a daemon is not started again within 10 s of its last start, so one that ends at
// once (an older system, a broken signature) does not spin; its clients wait in the queue meanwhile.
constexpr auto THROTTLE = std::chrono::seconds(10);

int listen_on(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::remove(path, ec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0666);
  return fd;
}

void close_daemon(Daemon& d) {
  for (int fd : d.sockets) ::close(fd);
  std::error_code ec;
  for (const auto& p : d.socket_paths) fs::remove(p, ec);
  d.sockets.clear();
  d.socket_paths.clear();
}

bool same_registration(const host::services::Registration& a, const host::services::Registration& b) {
  return a.bundle == b.bundle && a.team == b.team;
}

class Launchd {
 public:
  void refresh();
  void reap();
  void start(Daemon& d);
  void stop_all();
  std::map<std::string, Daemon> daemons;

 private:
  // Takes a daemon out of service after its files failed the check: one line in the log, its sockets
  // gone (so a client finds no service), until its files change.
  void refuse(const std::string& name, const std::string& reason);
  std::map<std::string, Refusal> refused_;
};

void Launchd::refuse(const std::string& name, const std::string& reason) {
  auto it = daemons.find(name);
  if (it == daemons.end()) return;
  // Never called while the daemon runs: its sockets are its own then.
  log_line("refused " + it->second.description.label + ": " + reason);
  const std::string& program = it->second.description.program;
  refused_[name] = Refusal{it->second.registration, program,
                           launchd::daemon_fingerprint(it->second.registration, program)};
  close_daemon(it->second);
  daemons.erase(it);
}

void Launchd::start(Daemon& d) {
  d.last_start = std::chrono::steady_clock::now();
  const std::string name = d.registration.plist_name;
  // Checked now, as it is: the bundle may have changed since it was served.
  auto verified = launchd::verify_daemon(d.registration);
  if (!verified) {
    refuse(name, verified.error());
    return;
  }
  d.fingerprint = launchd::daemon_fingerprint(d.registration, verified->description.program);
  // The listening sockets go over as descriptors 3, 4, ..., the sealed program and its signature
  // after them; the program is started from its sealed copy.
  const int code = 3 + static_cast<int>(d.sockets.size());
  std::vector<std::string> environment = launchd::daemon_environment();
  environment.push_back(std::string(host::codesign::SIGNATURE_DESCRIPTOR_VARIABLE) + "=" + std::to_string(code + 1));
  auto child = runtime::Child::start("/proc/self/fd/" + std::to_string(code), {},
                                     {.listen_descriptors = d.sockets,
                                      .inherited_descriptors = {verified->program.code.get(),
                                                                verified->program.signature.get()},
                                      .environment = environment});
  if (!child) {
    log_line("cannot start " + d.description.label + ": " + child.error());
    return;
  }
  log_line("started " + d.description.label + " " + std::to_string(child->pid()));
  d.child = std::move(*child);
}

void Launchd::reap() {
  for (auto& [name, d] : daemons) {
    if (!d.child) continue;
    if (auto end = d.child->try_wait()) {
      int code = end->status >= 0 ? end->status : 128 + end->signal;
      log_line("exited " + d.description.label + " " + std::to_string(d.child->pid()) + " " + std::to_string(code));
      d.child.reset();
    }
  }
}

// Brings the served daemons in line with the registry, and checks again the files of any that
// changed.
void Launchd::refresh() {
  std::map<std::string, host::services::Registration> wanted;
  for (const auto& r : host::services::own_registrations())
    if (r.registered && r.approved) wanted.emplace(r.plist_name, r);
  for (auto it = daemons.begin(); it != daemons.end();) {
    auto want = wanted.find(it->first);
    const bool current = want != wanted.end() && same_registration(want->second, it->second.registration);
    if (!current && !it->second.child) {
      close_daemon(it->second);
      it = daemons.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = refused_.begin(); it != refused_.end();) {
    auto want = wanted.find(it->first);
    if (want == wanted.end() || !same_registration(want->second, it->second.registration)) it = refused_.erase(it);
    else ++it;
  }
  for (const auto& [name, r] : wanted) {
    auto served = daemons.find(name);
    if (served != daemons.end()) {
      Daemon& d = served->second;
      if (d.child || d.sockets.empty()) continue;
      // Served and idle: its files are checked again once they change (a self-update, or a swap).
      if (launchd::daemon_fingerprint(r, d.description.program) == d.fingerprint) continue;
      auto verified = launchd::verify_daemon(r);
      if (!verified) refuse(name, verified.error());
      else d.fingerprint = launchd::daemon_fingerprint(r, verified->description.program);
      continue;
    }
    if (auto refusal = refused_.find(name); refusal != refused_.end()) {
      if (launchd::daemon_fingerprint(r, refusal->second.program) == refusal->second.fingerprint) continue;
      refused_.erase(refusal);
    }
    Daemon d{r, {}, {}, {}, std::nullopt, {}, {}};
    auto verified = launchd::verify_daemon(r);
    if (!verified) {
      log_line("refused " + name + ": " + verified.error());
      // Its program is not known yet: the bundle and the property list tell a change.
      refused_[name] = Refusal{r, {}, launchd::daemon_fingerprint(r, {})};
      continue;
    }
    d.description = verified->description;
    d.fingerprint = launchd::daemon_fingerprint(r, d.description.program);
    for (const auto& service : d.description.mach_services) {
      fs::path path = host::xpc::mach_service_path(service);
      int fd = listen_on(path);
      if (fd < 0) {
        log_line("cannot listen for " + service + " at " + path.string());
        continue;
      }
      d.sockets.push_back(fd);
      d.socket_paths.push_back(path);
    }
    log_line("serving " + d.description.label);
    daemons.emplace(name, std::move(d));
  }
}

void Launchd::stop_all() {
  for (auto& [name, d] : daemons) {
    if (d.child) {
      d.child->terminate();
      d.child->wait();
    }
    close_daemon(d);
  }
}

// The verified start of one daemon in place of this process.
int start_one(const std::string& plist_name) {
  auto registration = host::services::own_registration(plist_name);
  if (!registration || !registration->registered || !registration->approved) {
    std::fprintf(stderr, "kelvo-launchd: %s is not registered and approved\n", plist_name.c_str());
    return 78;
  }
  auto verified = launchd::verify_daemon(*registration);
  if (!verified) {
    log_line("refused " + plist_name + ": " + verified.error());
    std::fprintf(stderr, "kelvo-launchd: %s: %s\n", plist_name.c_str(), verified.error().c_str());
    return 78;
  }
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const int listening =
      pid != nullptr && fds != nullptr && std::atol(pid) == static_cast<long>(::getpid()) ? std::atoi(fds) : 0;
  const std::string failure = launchd::exec_daemon(*verified, listening < 0 ? 0 : listening);
  log_line("cannot start " + verified->description.label + ": " + failure);
  return 71;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "start") return start_one(args[1]);
  if (!args.empty()) {
    std::fprintf(stderr, "usage: kelvo-launchd [start NAME.plist]\n");
    return 64;
  }
  struct sigaction action{};
  action.sa_handler = [](int) { stopping = 1; };
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::string moved_aside;
  if (!host::services::claim_registry(&moved_aside)) log_line("the registry cannot be made launchd's own");
  if (!moved_aside.empty()) log_line("moved aside a registry that was not launchd's own: " + moved_aside);
  if (auto served = launchd::serve_registry(); !served) log_line("cannot serve the registry: " + served.error());
  Launchd launchd;
  log_line("ready");
  while (!stopping) {
    launchd.reap();
    launchd.refresh();
    std::vector<pollfd> fds;
    std::vector<std::string> owners;
    for (auto& [name, d] : launchd.daemons) {
      if (d.child) continue;  // the running daemon accepts on its own
      if (d.last_start != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - d.last_start < THROTTLE)
        continue;
      for (int fd : d.sockets) {
        fds.push_back({fd, POLLIN, 0});
        owners.push_back(name);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto it = launchd.daemons.find(owners[i]);
      if (it != launchd.daemons.end() && !it->second.child && !it->second.sockets.empty()) launchd.start(it->second);
    }
  }
  launchd.stop_all();
  std::error_code ec;
  fs::remove(host::xpc::mach_service_path(host::services::REGISTRY_SERVICE), ec);
  // The registry service's thread serves until the process ends.
  std::fflush(nullptr);
  std::_Exit(0);
}
