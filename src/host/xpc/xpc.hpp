// XPC on the host: a mach service is a Unix stream socket under the host root named after the
// service; a message is one length-prefixed frame holding a dictionary of typed values (string, bool,
// 64-bit integer) or a lone value. A request may expect one reply, matched by its message number.
//
// The service judges the sender of every message, as the kernel names it (a pidfd and the
// credentials passed with each piece of the stream), not the connection: the connecting process is
// checked first, and only once it passed does the service send a Ready frame; the client sends
// nothing before it. Every later message must come from that same process and passes the check
// again. So no byte written before the process ran the required program, and no byte of another
// process sharing the socket, is ever delivered.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <variant>

namespace host::xpc {

using Value = std::variant<bool, std::int64_t, std::string>;
using Dictionary = std::map<std::string, Value>;
// A message: usually a dictionary; any lone value is a message too (and is not a request).
using Object = std::variant<Dictionary, bool, std::int64_t, std::string>;

// xpc_dictionary_get_* style readers: a missing key or a value of another type reads as absent/false.
const std::string* get_string(const Dictionary& d, const std::string& key);
bool get_bool(const Dictionary& d, const std::string& key);

// The wire format.
enum class FrameKind : std::uint8_t { Message = 0, MessageExpectingReply = 1, Reply = 2, Ready = 3 };
struct Frame {
  FrameKind kind = FrameKind::Message;
  std::uint64_t number = 0;
  Object object;
};
inline constexpr std::size_t MAX_FRAME = 1 << 20;
std::string encode_frame(const Frame& frame);
// Decodes one frame body (the bytes after the 4-byte length). Fails on any malformed input.
std::expected<Frame, std::string> decode_frame(std::string_view body);

// Gathers bytes from a stream and hands out whole frames.
class FrameReader {
 public:
  void append(std::string_view bytes);
  // A frame, nothing yet (nullopt), or an error when the stream is malformed.
  std::expected<std::optional<Frame>, std::string> next();
  // Bytes of a frame not yet whole.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// The socket of a mach service under the host root.
std::filesystem::path mach_service_path(std::string_view service);

// The client's side: one connection to a mach service.
class Connection {
 public:
  enum class Error { Interrupted, Invalid, TimedOut };

  // Connects to the service (privileged: a service of the system domain). Fails when no service
  // listens under that name.
  static std::expected<Connection, std::string> connect_mach_service(std::string_view service, bool privileged);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends a message without expecting a reply.
  bool send(const Object& message);
  // Sends a message and waits at most `timeout` for its reply. A connection the peer closes, or
  // that breaks, ends with Interrupted/Invalid; a reply that is not a dictionary counts as Invalid.
  std::expected<Dictionary, Error> send_with_reply(const Object& message, std::chrono::milliseconds timeout);
  void cancel();

  // The two halves of send_with_reply: send a message that expects a reply (its number, or nothing
  // when the connection is broken), and wait for the next reply frame of any number.
  std::optional<std::uint64_t> send_request(const Object& message);
  std::expected<Frame, Error> receive_reply(std::chrono::milliseconds timeout);

  // How long a send waits for the service to accept this process.
  static constexpr std::chrono::seconds READY_WAIT{60};

 private:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits until the service has sent its Ready frame; false when it closed or broke the connection
  // or the time ran out.
  bool await_ready(std::chrono::steady_clock::time_point deadline);
  std::expected<std::optional<Frame>, Error> receive_frame(std::chrono::steady_clock::time_point deadline);
  bool write_frame(const Frame& frame, std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::uint64_t next_number_ = 1;
  FrameReader reader_;
  bool ready_ = false;
};

// The service's side: a listener for a mach service with a peer code-signing requirement, served
// on the calling thread one event at a time (the "main queue"). The judging of senders runs on the
// run-time's blocking pool with a deadline, so a slow check holds up no other client. Sockets are
// non-blocking; connections are capped in total and per user, a frame must be whole within a time
// limit, and a peer that leaves its replies unread is dropped.
class Listener {
 public:
  using ConnectionId = std::uint64_t;
  struct Handlers {
    std::function<void(ConnectionId)> connected;
    // A message; `reply_number` is set when the sender expects a reply.
    std::function<void(ConnectionId, const Object&, std::optional<std::uint64_t> reply_number)> message;
    // The connection has gone (peer closed, broken stream, a sender that failed the check, a peer
    // that did not read its replies): XPC_ERROR_CONNECTION_INVALID.
    std::function<void(ConnectionId)> invalid;
  };

  // Takes the listening socket handed over by the supervisor (LISTEN_FDS/LISTEN_PID) or binds the
  // service's socket itself.
  static std::expected<Listener, std::string> create_mach_service(std::string_view service);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  // Senders whose running program does not satisfy the requirement have nothing delivered.
  std::expected<void, std::string> set_peer_code_signing_requirement(std::string_view text);
  // In place of a requirement: every sender has its messages delivered, each judged as it is sent
  // all the same, and the handler decides by what `sender` tells of it.
  void accept_every_peer();

  // The sender of the message being handled, as the kernel names it and as it was judged for that
  // message: its process, its user, and its code signature when it has a valid one.
  struct Sender {
    pid_t pid = 0;
    uid_t uid = 0;
    std::optional<codesign::SigningInformation> signing;
  };
  std::optional<Sender> sender(ConnectionId connection) const;
  // How long the judgement of one sender may take (5 s unless set); a sender not judged by then has
  // its connection closed (or, accepting every peer, its messages delivered without a signature).
  void set_check_time(std::chrono::steady_clock::duration limit);

  // Queues the reply; a peer with too many unread replies is dropped.
  void send_reply(ConnectionId connection, std::uint64_t reply_number, const Dictionary& reply);

  // Delayed work on the same loop; cancellable.
  std::uint64_t after(std::chrono::steady_clock::duration delay, std::function<void()> work);
  void cancel_work(std::uint64_t token);

  // Serves events forever (work items may end the process).
  [[noreturn]] void run(Handlers handlers);

  struct State;

 private:
  explicit Listener(UniqueFd fd);
  std::unique_ptr<State> state_;
};


}  // namespace host::xpc
