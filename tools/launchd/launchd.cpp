// kelvo-launchd: the host's stand-in for launchd's on-demand start of launch daemons.
//
// For every registered and approved daemon (the ServiceManagement registry under the host root) it
// listens on the daemon's mach-service sockets; when a client knocks and the daemon is not running,
// it starts the daemon's program with the listening socket as descriptor 3 (LISTEN_FDS/LISTEN_PID),
// and listens itself again once the daemon has ended. Starts and ends are logged, one line each, to
// <root>/private/var/log/kelvo-launchd.log ("started LABEL PID", "exited LABEL PID STATUS").
// Daemons get launchd's clean environment, whatever this stand-in was started with.
// Ends on SIGTERM or SIGINT, stopping the daemons it started.
#include "host/services/services.hpp"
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
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t stopping = 0;

struct Daemon {
  host::services::DaemonDescription description;
  std::vector<int> sockets;
  std::vector<fs::path> socket_paths;
  std::optional<runtime::Child> child;  // the running daemon
  std::chrono::steady_clock::time_point last_start{};
};

// As launchd does, a daemon is not started again within 10 s of its last start, so one that ends at
// once (an older system, a broken signature) does not spin; its clients wait in the queue meanwhile.
constexpr auto THROTTLE = std::chrono::seconds(10);

void log_line(const std::string& line) {
  fs::path file = host::system_path("/private/var/log/kelvo-launchd.log");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::app) << line << '\n';
}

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

// As launchd does, a daemon starts with a fixed environment of its own, never with that of whoever
// started this stand-in: the system's program folders, and the host root this host keeps the system's
// files under. The daemon's tools inherit it.
std::vector<std::string> daemon_environment() {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "KELVO_HOST_ROOT=" + host::root().string()};
}

void start(Daemon& d) {
  d.last_start = std::chrono::steady_clock::now();
  // The listening sockets go over as descriptors 3, 4, ...
  auto child = runtime::Child::start(d.description.program, {},
                                     {.listen_descriptors = d.sockets, .environment = daemon_environment()});
  if (!child) {
    log_line("cannot start " + d.description.label + ": " + child.error());
    return;
  }
  log_line("started " + d.description.label + " " + std::to_string(child->pid()));
  d.child = std::move(*child);
}

void reap(std::map<std::string, Daemon>& daemons) {
  for (auto& [name, d] : daemons) {
    if (!d.child) continue;
    if (auto end = d.child->try_wait()) {
      int code = end->status >= 0 ? end->status : 128 + end->signal;
      log_line("exited " + d.description.label + " " + std::to_string(d.child->pid()) + " " + std::to_string(code));
      d.child.reset();
    }
  }
}

// Brings the served daemons in line with the registry.
void refresh(std::map<std::string, Daemon>& daemons) {
  std::map<std::string, host::services::Registration> wanted;
  for (const auto& r : host::services::registrations())
    if (r.registered && r.approved) wanted.emplace(r.plist_name, r);
  for (auto it = daemons.begin(); it != daemons.end();) {
    if (!wanted.contains(it->first) && !it->second.child) {
      close_daemon(it->second);
      it = daemons.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, r] : wanted) {
    if (daemons.contains(name)) continue;
    auto description = host::services::describe_daemon(r);
    if (!description) {
      log_line("invalid " + name + ": " + description.error());
      continue;
    }
    Daemon d{*description, {}, {}, std::nullopt, {}};
    for (const auto& service : description->mach_services) {
      fs::path path = host::xpc::mach_service_path(service);
      int fd = listen_on(path);
      if (fd < 0) {
        log_line("cannot listen for " + service + " at " + path.string());
        continue;
      }
      d.sockets.push_back(fd);
      d.socket_paths.push_back(path);
    }
    log_line("serving " + description->label);
    daemons.emplace(name, std::move(d));
  }
}

}  // namespace

int main() {
  struct sigaction action{};
  action.sa_handler = [](int) { stopping = 1; };
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::map<std::string, Daemon> daemons;
  log_line("ready");
  while (!stopping) {
    reap(daemons);
    refresh(daemons);
    std::vector<pollfd> fds;
    std::vector<Daemon*> owners;
    for (auto& [name, d] : daemons) {
      if (d.child) continue;  // the running daemon accepts on its own
      if (d.last_start != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - d.last_start < THROTTLE)
        continue;
      for (int fd : d.sockets) {
        fds.push_back({fd, POLLIN, 0});
        owners.push_back(&d);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if ((fds[i].revents & POLLIN) && !owners[i]->child) start(*owners[i]);
  }
  for (auto& [name, d] : daemons) {
    if (d.child) {
      d.child->terminate();
      d.child->wait();
    }
    close_daemon(d);
  }
  return 0;
}
