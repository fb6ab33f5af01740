/*
 * Carries dictionary and scalar messages between local processes over Unix stream sockets, each
 * message a length-prefixed, numbered frame. A Connection sends frames and waits for the Reply
 * whose number matches its request, while a Listener accepts peers, admits only those whose
 * program satisfies a code-signing requirement, and passes their frames to Handlers. Both sides
 * push received bytes into a FrameReader and pull whole frames from it. Listener::run is a single
 * poll loop that also runs the timed work queued by after, so handlers and scheduled work run on
 * the thread that calls run.
 */
#include "host/xpc/xpc.hpp"

#include "host/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace host::xpc {
namespace {

constexpr int MAX_ENTRIES = 4096;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Each read consumes exactly its bytes on success; reads are big-endian, so 00 00 01 02 gives 258
// from u32.
struct Cursor {
  std::string_view bytes;
  bool take(std::size_t n, std::string_view& out) {
    if (bytes.size() < n) return false;
    out = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view b;
    if (!take(1, b)) return false;
    v = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::string_view b;
    if (!take(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  // A C string of the wire: length-prefixed, no NUL inside.
  bool text(std::string& out) {
    std::uint32_t n = 0;
    std::string_view b;
    if (!u32(n) || !take(n, b) || b.find('\0') != std::string_view::npos) return false;
    out.assign(b);
    return true;
  }
};

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void put_value(std::string& out, const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) {
    out.push_back('b');
    out.push_back(*b ? 1 : 0);
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    out.push_back('i');
    put_u64(out, static_cast<std::uint64_t>(*i));
  } else {
    out.push_back('s');
    put_text(out, std::get<std::string>(v));
  }
}

bool read_value(Cursor& c, std::uint8_t tag, Value& v) {
  switch (tag) {
    case 'b': {
      std::uint8_t b = 0;
      if (!c.u8(b) || b > 1) return false;
      v = b == 1;
      return true;
    }
    case 'i': {
      std::uint64_t i = 0;
      if (!c.u64(i)) return false;
      v = static_cast<std::int64_t>(i);
      return true;
    }
    case 's': {
      std::string s;
      if (!c.text(s)) return false;
      v = std::move(s);
      return true;
    }
    default:
      return false;
  }
}

// Loops because send may accept only part of the buffer; EINTR retries the same bytes, and
// MSG_NOSIGNAL makes a peer that has closed its end show up as an error here instead of raising
// SIGPIPE. A zero-byte send also counts as failure, so the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Rejects a path that leaves no room for the terminating NUL in sun_path, then copies it with that
// NUL; bind and connect are given the size of the whole structure.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected("the service socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

const std::string* get_string(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

bool get_bool(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

std::string encode_frame(const Frame& frame) {
  std::string body;
  body.push_back(static_cast<char>(frame.kind));
  put_u64(body, frame.number);
  if (const Dictionary* d = std::get_if<Dictionary>(&frame.object)) {
    body.push_back('d');
    put_u32(body, static_cast<std::uint32_t>(d->size()));
    for (const auto& [key, value] : *d) {
      put_text(body, key);
      put_value(body, value);
    }
  } else if (const bool* b = std::get_if<bool>(&frame.object)) {
    put_value(body, Value(*b));
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&frame.object)) {
    put_value(body, Value(*i));
  } else {
    put_value(body, Value(std::get<std::string>(frame.object)));
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::expected<Frame, std::string> decode_frame(std::string_view body) {
  Cursor c{body};
  Frame frame;
  std::uint8_t kind = 0;
  if (!c.u8(kind) || kind > 2) return std::unexpected("bad frame kind");
  frame.kind = static_cast<FrameKind>(kind);
  if (!c.u64(frame.number)) return std::unexpected("truncated frame");
  std::uint8_t tag = 0;
  if (!c.u8(tag)) return std::unexpected("truncated frame");
  if (tag == 'd') {
    std::uint32_t count = 0;
    if (!c.u32(count) || count > MAX_ENTRIES) return std::unexpected("bad dictionary size");
    Dictionary d;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key;
      std::uint8_t value_tag = 0;
      Value value;
      if (!c.text(key) || !c.u8(value_tag) || !read_value(c, value_tag, value))
        return std::unexpected("bad dictionary entry");
      if (!d.emplace(std::move(key), std::move(value)).second) return std::unexpected("duplicate key");
    }
    frame.object = std::move(d);
  } else {
    Value value;
    if (!read_value(c, tag, value)) return std::unexpected("bad value");
    std::visit([&](auto&& v) { frame.object = v; }, value);
  }
  if (!c.bytes.empty()) return std::unexpected("trailing bytes in frame");
  return frame;
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  if (buffer_.size() < 4) return std::optional<Frame>();
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[static_cast<std::size_t>(i)]);
  // An oversize length leaves the buffer as is, so later calls keep failing; a malformed body is
  // erased before its error is returned.
  if (length > MAX_FRAME) return std::unexpected("frame too large");
  if (buffer_.size() < 4 + std::size_t{length}) return std::optional<Frame>();
  auto frame = decode_frame(std::string_view(buffer_).substr(4, length));
  buffer_.erase(0, 4 + std::size_t{length});
  if (!frame) return std::unexpected(frame.error());
  return std::expected<std::optional<Frame>, std::string>(std::in_place, std::in_place, std::move(*frame));
}

fs::path mach_service_path(std::string_view service) {
  return system_path("/private/var/run/xpc/" + std::string(service));
}

// ---- client ----

std::expected<Connection, std::string> Connection::connect_mach_service(std::string_view service, bool privileged) {
  (void)privileged;  // every service on the host lives in one domain
  // Resolves the same path a Listener binds, so connecting fails with the socket error when no
  // listener has created it.
  auto addr = socket_address(mach_service_path(service));
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(std::strerror(errno));
  }
  return Connection(std::move(fd));
}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Connection::cancel() { fd_.reset(); }

// Each send uses up one number from next_number_, shared with send_request, so numbers stay
// distinct across both kinds of frame on this connection; a cancelled connection sends nothing.
bool Connection::send(const Object& message) {
  if (!fd_) return false;
  return write_all(fd_.get(), encode_frame(Frame{FrameKind::Message, next_number_++, message}));
}

std::optional<std::uint64_t> Connection::send_request(const Object& message) {
  if (!fd_) return std::nullopt;
  // The number is taken before writing, so a failed write still uses it up.
  const std::uint64_t number = next_number_++;
  if (!write_all(fd_.get(), encode_frame(Frame{FrameKind::MessageExpectingReply, number, message}))) return std::nullopt;
  return number;
}

// Drains frames already buffered before waiting, so a zero timeout still returns a Reply that
// arrived earlier. Frames of any other kind are discarded; a malformed stream gives Invalid, a
// closed or failing socket Interrupted, an expired deadline TimedOut.
std::expected<Frame, Connection::Error> Connection::receive_reply(std::chrono::milliseconds timeout) {
  if (!fd_) return std::unexpected(Error::Invalid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto frame = reader_.next();
    if (!frame) return std::unexpected(Error::Invalid);
    if (*frame) {
      if ((*frame)->kind == FrameKind::Reply) return std::move(**frame);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error::TimedOut);
    pollfd p{fd_.get(), POLLIN, 0};
    // Adding 1 ms offsets duration_cast's truncation so poll does not wake before the deadline:
    // 2.6 ms left becomes 2, then a 3 ms wait. The cap keeps the value within int.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Error::Invalid);
    if (ready == 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::Interrupted);
    // A frame larger than the 64 KiB buffer arrives over several recv calls, and the reader joins
    // them.
    reader_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Replies numbered for another request, such as a late answer to an earlier call that timed out,
// are skipped until the matching one arrives or time runs out.
std::expected<Dictionary, Connection::Error> Connection::send_with_reply(const Object& message,
                                                                         std::chrono::milliseconds timeout) {
  auto number = send_request(message);
  // A missing descriptor means the connection was cancelled or never opened; otherwise the write
  // failed.
  if (!number) return std::unexpected(!fd_ ? Error::Invalid : Error::Interrupted);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each pass gives receive_reply only the time still left, clamped at zero, so skipped replies
    // do not extend the overall timeout.
    auto frame = receive_reply(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return std::unexpected(frame.error());
    if (frame->number != *number) continue;
    if (auto* d = std::get_if<Dictionary>(&frame->object)) return std::move(*d);
    return std::unexpected(Error::Invalid);
  }
}

// ---- service ----

std::optional<fs::path> peer_executable(int fd) {
  // Takes the peer's pid from the socket credentials and resolves /proc/<pid>/exe; a failed
  // lookup, a pid of zero or less, or an unreadable link all give nullopt.
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::expected<Listener, std::string> Listener::create_mach_service(std::string_view service) {
  // Socket activation: the supervisor passes the bound, listening socket as descriptor 3.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // Activation applies only when both variables are set, LISTEN_PID names this very process and at
  // least one descriptor was passed; otherwise the listener binds its own socket.
  if (pid != nullptr && fds != nullptr && std::atol(pid) == static_cast<long>(::getpid()) && std::atoi(fds) >= 1) {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // Clearing the variables keeps child processes from claiming descriptor 3 through them, and
    // close-on-exec keeps the descriptor itself from being inherited.
    return Listener(UniqueFd(3));
  }
  fs::path path = mach_service_path(service);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A socket file left at the path is removed first, because bind fails on a path that exists;
  // errors from this and from creating the directory are ignored, leaving bind to report any
  // lasting problem.
  fs::remove(path, ec);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::strerror(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return std::unexpected(std::strerror(errno));
  }
  ::chmod(path.c_str(), 0666);  // any local program may knock; the peer requirement decides
  return Listener(std::move(fd));
}

Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;

// On a parse error the previous requirement, if any, stays in force; until one is set, accept_peer
// admits no peer at all.
std::expected<void, std::string> Listener::set_peer_code_signing_requirement(std::string_view text) {
  auto requirement = codesign::Requirement::parse(text);
  if (!requirement) return std::unexpected(requirement.error());
  requirement_ = std::move(*requirement);
  return {};
}

// An id not in peers_, such as one already dropped, is ignored.
void Listener::send_reply(ConnectionId connection, std::uint64_t reply_number, const Dictionary& reply) {
  auto it = peers_.find(connection);
  if (it == peers_.end()) return;
  // A peer that stopped reading loses its reply; the loop notices the broken stream on its own.
  write_all(it->second.fd.get(), encode_frame(Frame{FrameKind::Reply, reply_number, reply}));
}

// Tokens come from an increasing counter, so each item has its own key; run executes it once the
// delay has passed and then forgets it.
std::uint64_t Listener::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  std::uint64_t token = next_work_++;
  work_.emplace(token, std::make_pair(std::chrono::steady_clock::now() + delay, std::move(work)));
  return token;
}

void Listener::cancel_work(std::uint64_t token) { work_.erase(token); }

void Listener::accept_peer(const Handlers& handlers) {
  UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  // Only a peer whose program satisfies the requirement has anything delivered.
  bool admitted = false;
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
  int pidfd = -1;
  socklen_t pidfd_size = sizeof pidfd;
  // The pidfd refers to the connecting process itself and is held in a UniqueFd during the signing
  // check, which gets a five-second deadline.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_size) == 0 && pidfd >= 0) {
    UniqueFd peer_process(pidfd);
    auto info = codesign::process_signing_information(peer_process.get(),
                                                      std::chrono::steady_clock::now() + std::chrono::seconds(5));
    admitted = info && requirement_ && requirement_->satisfied_by(*info);
  }
  // A rejected connection never enters peers_, so no handler hears of it.
  if (!admitted) return;
  ConnectionId id = next_id_++;
  peers_.emplace(id, Peer{std::move(fd), {}});
  handlers.connected(id);
}

// The peer is erased before handlers.invalid runs, so the callback sees it already gone and a
// second drop of the same id does nothing.
void Listener::drop(ConnectionId id, const Handlers& handlers) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  peers_.erase(it);
  handlers.invalid(id);
}

// Each pass either runs one due item or waits in poll on the listening socket and every admitted
// peer; the loop has no exit.
void Listener::run(Handlers handlers) {
  for (;;) {
    // Due work first, one item at a time, in due order.
    auto now = std::chrono::steady_clock::now();
    // A linear scan finds the earliest deadline; after one item runs the loop starts over, so work
    // that item scheduled or cancelled is seen before anything else runs.
    auto due = std::min_element(work_.begin(), work_.end(),
                                [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    if (due != work_.end() && due->second.first <= now) {
      auto work = std::move(due->second.second);
      work_.erase(due);
      work();
      continue;
    }
    // With nothing scheduled poll waits without limit; otherwise 1 ms is added to the truncated
    // delay, so 2.4 ms to go becomes a 3 ms wait and the item is due on wake.
    int timeout = -1;
    if (due != work_.end())
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due->second.first - now).count() + 1);

    // Rebuilt each pass because peers_ changes; slot 0 is the listening socket and slot i belongs
    // to ids[i - 1].
    std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
    std::vector<ConnectionId> ids;
    for (const auto& [id, peer] : peers_) {
      fds.push_back({peer.fd.get(), POLLIN, 0});
      ids.push_back(id);
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    // A timeout, or an error such as EINTR, goes straight back to check for due work.
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) accept_peer(handlers);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Any event counts, hang-up and error included, since the recv below then returns 0 or fails
      // and the peer is dropped.
      if (fds[i].revents == 0) continue;
      ConnectionId id = ids[i - 1];
      auto it = peers_.find(id);
      if (it == peers_.end()) continue;
      char buffer[65536];
      ssize_t n = ::recv(it->second.fd.get(), buffer, sizeof buffer, 0);
      // An interrupted recv skips this peer for now; poll reports it again on the next pass.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop(id, handlers);
        continue;
      }
      it->second.reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      for (;;) {
        // The lookup is repeated before each frame so the loop ends as soon as the id has left
        // peers_.
        auto peer = peers_.find(id);
        if (peer == peers_.end()) break;
        auto frame = peer->second.reader.next();
        if (!frame) {  // a malformed stream invalidates the connection
          drop(id, handlers);
          break;
        }
        if (!*frame) break;
        Frame& f = **frame;
        // A Reply frame from a peer is skipped without reaching the handlers.
        if (f.kind == FrameKind::Reply) continue;
        std::optional<std::uint64_t> reply_number;
        // Only a MessageExpectingReply hands its number to the handler; that number is what
        // send_reply needs for the client to match the answer.
        if (f.kind == FrameKind::MessageExpectingReply) reply_number = f.number;
        handlers.message(id, f.object, reply_number);
      }
    }
  }
}

}  // namespace host::xpc
