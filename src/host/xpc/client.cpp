// The client's side of a mach service: one connection, which sends nothing before the service's
// Ready frame and waits for its replies within a deadline.
#include "host/xpc/xpc.hpp"

#include "host/xpc/internal.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace host::xpc {

using detail::milliseconds_until;
using detail::socket_address;

// Connects a stream socket to the service's path and returns the connection without waiting for
// Ready, since the first write waits for it. A path too long for the address, or a failing socket
// or connect, comes back as text.
std::expected<Connection, std::string> Connection::connect_mach_service(std::string_view service, bool privileged) {
  (void)privileged;  // every service on the host lives in one domain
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

// With the descriptor closed, every later write_frame returns false and receive_reply and
// send_with_reply return Error::Invalid.
void Connection::cancel() { fd_.reset(); }

// Decodes bytes already buffered before reading more, so several frames from one recv are returned
// one by one. An empty optional means the deadline passed without a whole frame, Invalid means a
// malformed stream or a failed poll, and Interrupted means the service closed or the read failed.
std::expected<std::optional<Frame>, Connection::Error> Connection::receive_frame(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto frame = reader_.next();
    if (!frame) return std::unexpected(Error::Invalid);
    if (*frame) return std::move(*frame);
    // Checked after the buffer, so a frame already buffered is still returned after the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<Frame>();
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Error::Invalid);
    // A poll timeout loops back to the deadline check above, which then returns an empty optional.
    if (ready == 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::Interrupted);
    reader_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Frames before Ready are discarded. Once Ready is seen, ready_ stays true and later calls return
// at once; a timeout or error returns false and leaves ready_ unset.
bool Connection::await_ready(std::chrono::steady_clock::time_point deadline) {
  while (!ready_) {
    auto frame = receive_frame(deadline);
    if (!frame || !*frame) return false;
    ready_ = (*frame)->kind == FrameKind::Ready;
  }
  return true;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
bool Connection::write_frame(const Frame& frame, std::chrono::steady_clock::time_point deadline) {
  if (!fd_ || !await_ready(deadline)) return false;
  const std::string bytes = encode_frame(frame);
  std::string_view left(bytes);
  while (!left.empty()) {
    ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::send(const Object& message) {
  // The number is used up even when the write fails.
  return write_frame(Frame{FrameKind::Message, next_number_++, message}, std::chrono::steady_clock::now() + READY_WAIT);
}

std::optional<std::uint64_t> Connection::send_request(const Object& message) {
  const std::uint64_t number = next_number_++;
  if (!write_frame(Frame{FrameKind::MessageExpectingReply, number, message},
                   std::chrono::steady_clock::now() + READY_WAIT))
    return std::nullopt;
  return number;
}

// Skips every frame that is not a Reply; the timeout bounds the whole wait, not each frame.
std::expected<Frame, Connection::Error> Connection::receive_reply(std::chrono::milliseconds timeout) {
  if (!fd_) return std::unexpected(Error::Invalid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto frame = receive_frame(deadline);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return std::unexpected(Error::TimedOut);
    if ((*frame)->kind == FrameKind::Reply) return std::move(**frame);
  }
}

std::expected<Dictionary, Connection::Error> Connection::send_with_reply(const Object& message,
                                                                         std::chrono::milliseconds timeout) {
  // One deadline covers the wait for Ready, the write and the reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fd_) return std::unexpected(Error::Invalid);
  const std::uint64_t number = next_number_++;
  if (!write_frame(Frame{FrameKind::MessageExpectingReply, number, message}, deadline)) {
    if (!fd_) return std::unexpected(Error::Invalid);
    return std::unexpected(std::chrono::steady_clock::now() >= deadline ? Error::TimedOut : Error::Interrupted);
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline clamps to zero: for example, 30 ms late gives -30 ms, then 0, so only
    // frames already buffered can still match before TimedOut.
    auto frame = receive_reply(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return std::unexpected(frame.error());
    // Replies to other numbers, such as those sent by send_request, are dropped here.
    if (frame->number != number) continue;
    if (auto* d = std::get_if<Dictionary>(&frame->object)) return std::move(*d);
    return std::unexpected(Error::Invalid);
  }
}

}  // namespace host::xpc
