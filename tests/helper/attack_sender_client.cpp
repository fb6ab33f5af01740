// A hostile local client of the helper's socket for the attack tests. It speaks the wire format by
// hand, so it can do what the application never does. Every mode prints one verdict line per probe:
//   "replied" (the helper answered the probe), "closed" (it ended the connection), "silent".
//
//   kelvo-attack-sender [--as-nobody] MODE ...
//   fork-exec PROGRAM      connect, fork; the parent exec's PROGRAM ("hold") while the child waits
//                          until it runs and sends {uninstall Quilem} on the shared connection
//   send-exec PROGRAM      connect, write {uninstall Quilem} at once, then exec PROGRAM ("hold")
//                          keeping the connection
//   exec-after SOCKET-FD   (after exec) send {uninstall Quilem} on an inherited connection
//   admitted-exec PROGRAM  connect, be served once, then exec PROGRAM exec-after on the connection
//   unread COUNT           send COUNT requests and never read; "dropped" when the helper ends the
//                          connection within 60 s, else "kept"
//   unfinished COUNT       open COUNT connections, start a 1 MiB frame on each and never finish it;
//                          prints "holding N" (N open), then "closed C of N" once the helper closed
//                          them or 60 s passed
//   connections COUNT      open COUNT connections; prints "holding N" and keeps them until stdin ends
// --as-nobody drops to the user nobody first (with a descriptor limit high enough for the floods).
#include "host/xpc/xpc.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

int connect_service(bool blocking) {
  const std::string path = host::xpc::mach_service_path("com.kelvoaudio.tesk.installer").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string request(std::uint64_t number, const std::string& operation, const std::string& product = {}) {
  host::xpc::Dictionary d{{"operation", operation}};
  if (!product.empty()) d.emplace("product", product);
  return host::xpc::encode_frame({host::xpc::FrameKind::MessageExpectingReply, number, d});
}

// Waits for whatever the helper sends first (its acceptance, where it sends one); false when it
// closed the connection. A helper that sends nothing on acceptance leaves the wait to time out.
bool await_first_bytes(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buffer[256];
  return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
}

// The verdict on a probe just sent: a reply, the end of the connection, or nothing within the limit.
// The helper's acceptance, where it comes, is no answer.
std::string verdict(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  host::xpc::FrameReader reader;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "silent";
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "closed";
    reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      auto frame = reader.next();
      if (!frame) return "replied";  // bytes that are no frame still answer
      if (!*frame) break;
      if ((*frame)->kind == host::xpc::FrameKind::Reply) return "replied";
    }
  }
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

int fork_exec(const std::string& program) {
  int fd = connect_service(true);
  if (fd < 0) return say("closed");
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Send once the connecting process runs the genuine program.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (exe_of(parent) != program && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!await_first_bytes(fd, std::chrono::milliseconds(1000))) {
      say("closed");
      ::_exit(0);
    }
    if (!write_all(fd, request(7, "uninstall", "Quilem"))) {
      say("closed");
      ::_exit(0);
    }
    say(verdict(fd, std::chrono::seconds(5)));
    ::_exit(0);
  }
  ::execl(program.c_str(), program.c_str(), "hold", static_cast<char*>(nullptr));
  return 127;
}

int send_exec(const std::string& program) {
  int fd = connect_service(true);
  if (fd < 0) return say("closed");
  write_all(fd, request(8, "uninstall", "Quilem"));
  ::execl(program.c_str(), program.c_str(), "hold", static_cast<char*>(nullptr));
  return 127;
}

int exec_after(int fd) {
  if (!write_all(fd, request(9, "uninstall", "Quilem"))) return say("closed");
  return say(verdict(fd, std::chrono::seconds(5)));
}

int admitted_exec(const std::string& program) {
  int fd = connect_service(true);
  if (fd < 0) return say("closed");
  await_first_bytes(fd, std::chrono::milliseconds(1000));
  if (!write_all(fd, request(1, "status"))) return say("closed");
  if (verdict(fd, std::chrono::seconds(10)) != "replied") return say("not admitted");
  const std::string number = std::to_string(fd);
  ::execl(program.c_str(), program.c_str(), "exec-after", number.c_str(), static_cast<char*>(nullptr));
  return 127;
}

int unread(int count) {
  int fd = connect_service(true);
  if (fd < 0) return say("closed");
  await_first_bytes(fd, std::chrono::milliseconds(1000));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < count; ++i)
    if (!write_all(fd, request(static_cast<std::uint64_t>(i + 1), "status"))) break;
  say("sent");
  // The helper ending the connection shows as a hang-up, with the unread replies still queued here.
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) return say("dropped");
  }
  return say("kept");
}

// Opens up to `count` connections without waiting on a full backlog; those the helper closes at once
// are closed here too. A helper that accepts a client says so first; a connection that hears nothing
// within two seconds counts as open as well.
std::vector<int> open_connections(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connect_service(false);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::vector<int> open;
  std::vector<bool> decided(fds.size(), false);
  const auto end = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!decided[i]) {
        p.push_back({fds[i], POLLIN, 0});
        at.push_back(i);
      }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (p.empty() || left <= 0 || ::poll(p.data(), p.size(), static_cast<int>(left)) <= 0) break;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (p[k].revents == 0) continue;
      decided[at[k]] = true;
      char buffer[256];
      if (::recv(fds[at[k]], buffer, sizeof buffer, 0) > 0) open.push_back(fds[at[k]]);
      else ::close(fds[at[k]]);
    }
  }
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!decided[i]) open.push_back(fds[i]);
  return open;
}

int unfinished(int count) {
  std::vector<int> open = open_connections(count);
  std::string start(4, '\0');
  const std::uint32_t length = host::xpc::MAX_FRAME;
  for (int i = 0; i < 4; ++i) start[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  start += std::string(length - 1, 'x');  // one byte short of whole
  std::vector<int> holding;
  for (int fd : open) {
    if (write_all(fd, start)) holding.push_back(fd);
    else ::close(fd);
  }
  say("holding " + std::to_string(holding.size()));
  std::size_t closed = 0;
  std::vector<bool> done(holding.size(), false);
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (closed < holding.size() && Clock::now() < end) {
    std::vector<pollfd> p;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < holding.size(); ++i)
      if (!done[i]) {
        p.push_back({holding[i], POLLRDHUP, 0});
        at.push_back(i);
      }
    if (::poll(p.data(), p.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k)
      if (p[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        done[at[k]] = true;
        ++closed;
      }
  }
  return say("closed " + std::to_string(closed) + " of " + std::to_string(holding.size()));
}

int connections(int count) {
  std::vector<int> open = open_connections(count);
  say("holding " + std::to_string(open.size()));
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

bool become_nobody() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr && ::setgroups(0, nullptr) == 0 &&
         ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
         ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--as-nobody") {
    if (!become_nobody()) return 70;
    a.erase(a.begin());
  }
  if (a.size() != 2) return 64;
  if (a[0] == "fork-exec") return fork_exec(a[1]);
  if (a[0] == "send-exec") return send_exec(a[1]);
  if (a[0] == "exec-after") return exec_after(std::stoi(a[1]));
  if (a[0] == "admitted-exec") return admitted_exec(a[1]);
  if (a[0] == "unread") return unread(std::stoi(a[1]));
  if (a[0] == "unfinished") return unfinished(std::stoi(a[1]));
  if (a[0] == "connections") return connections(std::stoi(a[1]));
  return 64;
}
