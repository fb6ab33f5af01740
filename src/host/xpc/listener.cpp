// The service's side of a mach service: the listener's state and serving loop, with the judgement
// of the sender of every message against the peer code-signing requirement.
#include "host/xpc/xpc.hpp"

#include "host/xpc/internal.hpp"
#include "host/system.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace host::xpc {

using detail::milliseconds_until;
using detail::socket_address;

// ---- service ----

namespace {

// The kernel's names for the sender of each piece of a Unix stream (Linux 6.5 on; the C library's
// headers may predate them).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

// Limits of the serving loop. The application holds one or two connections at a time and its
// requests are a few hundred bytes; everything here is far above that and far below what would let
// one local user hold the helper's memory or descriptors.
constexpr std::size_t MAX_CONNECTIONS = 128;           // open or being checked, all users together
constexpr std::size_t MAX_CONNECTIONS_PER_USER = 16;   // so other users always leave room
constexpr std::size_t MAX_QUEUED_REPLIES = 64;         // unread replies before the peer is dropped
constexpr std::size_t MAX_QUEUED_REPLY_BYTES = 1 << 20;
constexpr auto FRAME_TIME = std::chrono::seconds(10);  // from a frame's first byte to its last
constexpr auto CHECK_TIME = std::chrono::seconds(5);   // to judge one sender
// Descriptors kept free for what a request opens (checks, files, tools), beyond three per connection
// (the socket, its peer's pidfd, the pidfd each read brings).
constexpr std::size_t RESERVED_DESCRIPTORS = 32;
constexpr std::size_t ACCEPTS_PER_TURN = 64;

// The identity of the process behind a pidfd: its pidfs inode, the same for every pidfd of one
// process and never given to another.
struct ProcessIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
std::optional<ProcessIdentity> process_identity(int pidfd) {
  struct stat st{};
  if (::fstat(pidfd, &st) != 0) return std::nullopt;
  return ProcessIdentity{st.st_dev, st.st_ino};
}

// The sender of one piece of the stream.
struct PieceSender {
  UniqueFd pidfd;
  std::optional<ucred> credentials;
};

}  // namespace

struct Listener::State {
  struct Peer {
    UniqueFd fd;
    UniqueFd pidfd;  // the process that connected
    ProcessIdentity identity;
    ucred credentials{};
    bool open = false;      // accepted: sent Ready, known to the handlers
    bool checking = false;  // a check is in flight; nothing more is read meanwhile
    bool broken = false;    // to be dropped at the next turn of the loop
    std::chrono::steady_clock::time_point check_deadline;
    FrameReader reader;
    std::optional<std::chrono::steady_clock::time_point> frame_started;
    std::optional<Frame> waiting;  // a whole frame whose sender is being checked
    std::optional<codesign::SigningInformation> signing;  // as the last check found it
    std::deque<std::string> replies;
    std::size_t reply_bytes = 0;
    std::size_t reply_offset = 0;  // of the first queued reply, already sent
  };
  // Where the checks running on the blocking pool leave their verdicts for the loop.
  struct Verdict {
    ConnectionId id;
    bool passed;
    std::optional<codesign::SigningInformation> signing;
  };
  struct Verdicts {
    std::mutex mutex;
    std::vector<Verdict> ready;
    UniqueFd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    void post(ConnectionId id, bool passed, std::optional<codesign::SigningInformation> signing = std::nullopt) {
      {
        std::lock_guard lock(mutex);
        ready.push_back({id, passed, std::move(signing)});
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(event.get(), &one, sizeof one);
    }
    std::vector<Verdict> take() {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(event.get(), &count, sizeof count);
      std::lock_guard lock(mutex);
      return std::exchange(ready, {});
    }
  };

  UniqueFd fd;
  // A spare descriptor, given up for a moment to accept and close a connection when descriptors have
  // run out, so a waiting client gets an answer (its connection closed) instead of the listening
  // socket staying ready for ever.
  UniqueFd spare;
  std::shared_ptr<const codesign::Requirement> requirement;
  bool every_peer = false;  // no requirement: every sender is delivered, judged all the same
  std::chrono::steady_clock::duration check_time = CHECK_TIME;
  std::shared_ptr<Verdicts> verdicts = std::make_shared<Verdicts>();
  std::map<ConnectionId, Peer> peers;
  std::map<uid_t, std::size_t> per_user;
  std::size_t capacity = MAX_CONNECTIONS;
  std::size_t user_capacity = MAX_CONNECTIONS_PER_USER;
  ConnectionId next_id = 1;
  std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> work;
  std::uint64_t next_work = 1;

  explicit State(UniqueFd listening) : fd(std::move(listening)) {
    spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Each connection costs up to three descriptors; the caps shrink to fit a low descriptor limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const std::size_t usable = limit.rlim_cur > RESERVED_DESCRIPTORS ? (limit.rlim_cur - RESERVED_DESCRIPTORS) / 3 : 1;
      capacity = std::clamp<std::size_t>(usable, 2, MAX_CONNECTIONS);
      user_capacity = std::clamp<std::size_t>(capacity / 2, 1, MAX_CONNECTIONS_PER_USER);
    }
  }

  void accept_some();
  void accept_and_close();
  void start_check(ConnectionId id, Peer& peer);
  void judged(Verdict verdict, const Handlers& handlers);
  void read_from(Peer& peer);
  void take_frames(ConnectionId id);
  void flush(Peer& peer);
  void drop(ConnectionId id, const Handlers& handlers);
};

std::expected<Listener, std::string> Listener::create_mach_service(std::string_view service) {
  UniqueFd fd;
  // Socket activation: the supervisor passes the bound, listening socket as descriptor 3.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid != nullptr && fds != nullptr && std::atol(pid) == static_cast<long>(::getpid()) && std::atoi(fds) >= 1) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    fd.reset(3);
  } else {
    fs::path path = mach_service_path(service);
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove(path, ec);
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd.get(), 64) != 0) {
      return std::unexpected(std::strerror(errno));
    }
    ::chmod(path.c_str(), 0666);  // any local program may knock; the peer requirement decides
  }
  // Connections made from now on inherit these: each piece read then names its sender. Bytes written
  // before a connection was accepted carry their sender too.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0) {
    return std::unexpected(std::string("the kernel cannot name the sender of a message: ") + std::strerror(errno));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(std::strerror(errno));
  return Listener(std::move(fd));
}

Listener::Listener(UniqueFd fd) : state_(std::make_unique<State>(std::move(fd))) {}
Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<void, std::string> Listener::set_peer_code_signing_requirement(std::string_view text) {
  auto requirement = codesign::Requirement::parse(text);
  if (!requirement) return std::unexpected(requirement.error());
  state_->requirement = std::make_shared<const codesign::Requirement>(std::move(*requirement));
  return {};
}

void Listener::accept_every_peer() { state_->every_peer = true; }

void Listener::set_check_time(std::chrono::steady_clock::duration limit) { state_->check_time = limit; }

std::optional<Listener::Sender> Listener::sender(ConnectionId connection) const {
  auto it = state_->peers.find(connection);
  if (it == state_->peers.end() || !it->second.open) return std::nullopt;
  return Sender{it->second.credentials.pid, it->second.credentials.uid, it->second.signing};
}

void Listener::send_reply(ConnectionId connection, std::uint64_t reply_number, const Dictionary& reply) {
  auto it = state_->peers.find(connection);
  if (it == state_->peers.end() || !it->second.open || it->second.broken) return;
  State::Peer& peer = it->second;
  std::string bytes = encode_frame(Frame{FrameKind::Reply, reply_number, reply});
  peer.reply_bytes += bytes.size();
  peer.replies.push_back(std::move(bytes));
  state_->flush(peer);
  // A peer that does not read its replies is dropped rather than held in memory.
  if (peer.replies.size() > MAX_QUEUED_REPLIES || peer.reply_bytes > MAX_QUEUED_REPLY_BYTES) peer.broken = true;
}

std::uint64_t Listener::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  std::uint64_t token = state_->next_work++;
  state_->work.emplace(token, std::make_pair(std::chrono::steady_clock::now() + delay, std::move(work)));
  return token;
}

void Listener::cancel_work(std::uint64_t token) { state_->work.erase(token); }

void Listener::State::accept_and_close() {
  spare.reset();
  UniqueFd refused(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  refused.reset();
  spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void Listener::State::accept_some() {
  for (std::size_t i = 0; i < ACCEPTS_PER_TURN; ++i) {
    UniqueFd connection(::accept4(fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EMFILE || errno == ENFILE) accept_and_close();
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
      continue;
    // Over the caps the connection is closed at once: its client learns it is not served.
    if (peers.size() >= capacity || per_user[credentials.uid] >= user_capacity) continue;
    // Connections made before this process set the listening socket's options (a connection that
    // started it) did not inherit them. Whatever such a client wrote before Ready comes without its
    // sender and is refused.
    const int on = 1;
    if (::setsockopt(connection.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::setsockopt(connection.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0)
      continue;
    int pidfd = -1;
    size = sizeof pidfd;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0 || pidfd < 0) continue;
    UniqueFd process(pidfd);
    auto identity = process_identity(process.get());
    if (!identity) continue;
    const ConnectionId id = next_id++;
    Peer& peer = peers[id];
    peer.fd = std::move(connection);
    peer.pidfd = std::move(process);
    peer.identity = *identity;
    peer.credentials = credentials;
    ++per_user[credentials.uid];
    // The connecting process is judged before anything it wrote is read.
    start_check(id, peer);
  }
}

void Listener::State::start_check(ConnectionId id, Peer& peer) {
  peer.checking = true;
  peer.check_deadline = std::chrono::steady_clock::now() + check_time;
  UniqueFd pidfd(::fcntl(peer.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!pidfd) {
    verdicts->post(id, false);
    return;
  }
  boost::asio::post(runtime::Runtime::get().blocking_executor(),
                    [verdicts = verdicts, requirement = requirement, every_peer = every_peer, id,
                     deadline = peer.check_deadline, pidfd = std::make_shared<UniqueFd>(std::move(pidfd))] {
                      std::optional<codesign::SigningInformation> signing;
                      if (requirement || every_peer) {
                        auto info = codesign::process_signing_information(pidfd->get(), deadline);
                        if (info) signing = std::move(*info);
                      }
                      const bool passed = every_peer || (requirement && signing && requirement->satisfied_by(*signing));
                      verdicts->post(id, passed, std::move(signing));
                    });
}

void Listener::State::judged(Verdict verdict, const Handlers& handlers) {
  const ConnectionId id = verdict.id;
  const bool passed = verdict.passed;
  auto it = peers.find(id);
  if (it == peers.end() || !it->second.checking) return;  // dropped meanwhile
  Peer& peer = it->second;
  peer.checking = false;
  peer.signing = std::move(verdict.signing);
  if (!passed || peer.broken) {
    drop(id, handlers);
    return;
  }
  if (!peer.open) {
    // Whatever the process wrote before the check saw it run the required program may have been
    // written by other code it ran before an exec: a client waits for Ready, so such bytes refuse
    // the connection.
    int queued = 0;
    if (::ioctl(peer.fd.get(), FIONREAD, &queued) != 0 || queued != 0) {
      drop(id, handlers);
      return;
    }
    peer.open = true;
    const std::string ready = encode_frame(Frame{FrameKind::Ready, 0, Dictionary{}});
    peer.reply_bytes += ready.size();
    peer.replies.push_back(ready);
    flush(peer);
    handlers.connected(id);
    return;
  }
  Frame frame = std::move(*peer.waiting);
  peer.waiting.reset();
  if (peer.reader.buffered() != 0) peer.frame_started = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> reply_number;
  if (frame.kind == FrameKind::MessageExpectingReply) reply_number = frame.number;
  handlers.message(id, frame.object, reply_number);
  take_frames(id);
}

void Listener::State::read_from(Peer& peer) {
  char buffer[65536];
  iovec io{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(peer.fd.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  PieceSender sender;
  if (n >= 0) {
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET) continue;
      if (h->cmsg_type == SCM_PIDFD && h->cmsg_len == CMSG_LEN(sizeof(int))) {
        int pidfd = -1;
        std::memcpy(&pidfd, CMSG_DATA(h), sizeof pidfd);
        sender.pidfd.reset(pidfd);
      } else if (h->cmsg_type == SCM_CREDENTIALS && h->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(h), sizeof credentials);
        sender.credentials = credentials;
      } else if (h->cmsg_type == SCM_RIGHTS) {
        // Descriptors are no part of a message: close whatever came.
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
          ::close(passed);
        }
      }
    }
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer.broken = true;
    return;
  }
  if (n == 0) {
    peer.broken = true;
    return;
  }
  // Bytes whose sender is not known, or is any process but the one that connected and was judged,
  // are never delivered: the connection ends.
  const bool from_peer = (message.msg_flags & MSG_CTRUNC) == 0 && sender.pidfd && sender.credentials &&
                         process_identity(sender.pidfd.get()) == std::optional(peer.identity) &&
                         sender.credentials->pid == peer.credentials.pid &&
                         sender.credentials->uid == peer.credentials.uid;
  if (!from_peer || !peer.open) {
    peer.broken = true;
    return;
  }
  if (peer.reader.buffered() == 0) peer.frame_started = std::chrono::steady_clock::now();
  peer.reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
}

void Listener::State::take_frames(ConnectionId id) {
  for (;;) {
    auto it = peers.find(id);
    if (it == peers.end()) return;
    Peer& peer = it->second;
    if (peer.broken || peer.checking || !peer.open) return;
    auto frame = peer.reader.next();
    if (!frame) {  // a malformed stream invalidates the connection
      peer.broken = true;
      return;
    }
    if (!*frame) return;
    peer.frame_started.reset();
    if (peer.reader.buffered() != 0) peer.frame_started = std::chrono::steady_clock::now();
    if ((*frame)->kind != FrameKind::Message && (*frame)->kind != FrameKind::MessageExpectingReply) continue;
    // Each message is delivered only once its sender has been judged again, as it is now.
    peer.waiting = std::move(**frame);
    start_check(id, peer);
    return;
  }
}

void Listener::State::flush(Peer& peer) {
  while (!peer.replies.empty()) {
    const std::string& head = peer.replies.front();
    ssize_t n = ::send(peer.fd.get(), head.data() + peer.reply_offset, head.size() - peer.reply_offset,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      peer.broken = true;
      return;
    }
    peer.reply_offset += static_cast<std::size_t>(n);
    if (peer.reply_offset == head.size()) {
      peer.reply_bytes -= head.size();
      peer.reply_offset = 0;
      peer.replies.pop_front();
    }
  }
}

void Listener::State::drop(ConnectionId id, const Handlers& handlers) {
  auto it = peers.find(id);
  if (it == peers.end()) return;
  const bool was_open = it->second.open;
  if (--per_user[it->second.credentials.uid] == 0) per_user.erase(it->second.credentials.uid);
  peers.erase(it);
  if (was_open) handlers.invalid(id);
}

void Listener::run(Handlers handlers) {
  State& s = *state_;
  for (;;) {
    // Connections that broke, ran out of time for a frame, or whose check outlived its deadline go
    // first: their end may arm new work.
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> wake;
    std::vector<ConnectionId> ending;
    for (auto& [id, peer] : s.peers) {
      std::optional<std::chrono::steady_clock::time_point> limit;
      if (peer.checking) limit = peer.check_deadline + std::chrono::seconds(1);
      else if (peer.frame_started) limit = *peer.frame_started + FRAME_TIME;
      if (peer.broken || (limit && *limit <= now)) ending.push_back(id);
      else if (limit && (!wake || *limit < *wake)) wake = limit;
    }
    for (ConnectionId id : ending) s.drop(id, handlers);
    // Then due work, one item at a time, in due order.
    auto due = std::min_element(s.work.begin(), s.work.end(),
                                [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    if (due != s.work.end() && due->second.first <= now) {
      auto work = std::move(due->second.second);
      s.work.erase(due);
      work();
      continue;
    }
    if (due != s.work.end() && (!wake || due->second.first < *wake)) wake = due->second.first;

    std::vector<pollfd> fds{{s.fd.get(), POLLIN, 0}, {s.verdicts->event.get(), POLLIN, 0}};
    std::vector<ConnectionId> ids;
    for (const auto& [id, peer] : s.peers) {
      short events = 0;
      if (peer.open && !peer.checking) events |= POLLIN;
      if (!peer.replies.empty()) events |= POLLOUT;
      fds.push_back({peer.fd.get(), events, 0});
      ids.push_back(id);
    }
    const int timeout = wake ? milliseconds_until(*wake) : -1;
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready <= 0) continue;
    if (fds[1].revents & POLLIN)
      for (auto& verdict : s.verdicts->take()) s.judged(std::move(verdict), handlers);
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ConnectionId id = ids[i - 2];
      auto it = s.peers.find(id);
      if (it == s.peers.end()) continue;
      State::Peer& peer = it->second;
      if (fds[i].revents & POLLOUT) s.flush(peer);
      if ((fds[i].revents & POLLIN) && peer.open && !peer.checking) {
        s.read_from(peer);
        s.take_frames(id);
      } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        peer.broken = true;
      }
    }
    if (fds[0].revents & POLLIN) s.accept_some();
  }
}

}  // namespace host::xpc
