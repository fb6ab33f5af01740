#include "runtime/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
// Boost.Process 1.81 on std::filesystem leaves these to its includer.
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>
// Header-only, this file its one user.
#include <boost/process/v2/process.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace runtime {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Both ends close on exec, so a child started meanwhile by another thread inherits neither; the
// child's own end is placed by a dup2, which clears the flag on the copy only.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The launcher's hooks for the child: its descriptors, working directory and signal mask.
struct ChildSetup {
  std::vector<std::pair<int, int>> bindings;  // (descriptor here, number in the child)
  const std::optional<std::filesystem::path>* working_directory = nullptr;

  bp::error_code on_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                          const char* const*) {
    for (const auto& [fd, target] : bindings) {
      if (target > STDERR_FILENO) launcher.fd_whitelist.push_back(target);
    }
    return {};
  }

  // Runs in the child between fork and exec: async-signal-safe calls only.
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&,
                               const char* const*) {
    // The child starts with no signal blocked (the pools' threads block every signal) and with
    // SIGPIPE at its default (this process ignores it once it feeds a child, see feed).
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [fd, target] : bindings) {
      if (fd == target) {
        if (::fcntl(fd, F_SETFD, 0) == -1) return bp::error_code(errno, bp::system_category());
      } else if (::dup2(fd, target) == -1) {
        return bp::error_code(errno, bp::system_category());
      }
    }
    if (*working_directory && ::chdir((*working_directory)->c_str()) == -1) {
      return bp::error_code(errno, bp::system_category());
    }
    return {};
  }
};

// This process's ends of a started child's pipes (closed ones when not captured or not fed).
struct Started {
  int pid = -1;
  Fd out, err, in;
};

std::expected<Started, std::string> start(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const ProcessOptions& options) {
  Started started;
  ChildSetup setup;
  setup.working_directory = &options.working_directory;
  Fd child_in;
  if (options.input) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    started.in = std::move(in->write);
    child_in = std::move(in->read);
  } else {
    child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.get() < 0) return std::unexpected(system_error_text(errno));
  }
  setup.bindings.emplace_back(child_in.get(), STDIN_FILENO);
  Fd child_out, child_err;
  if (options.capture) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    started.out = std::move(out->read);
    started.err = std::move(err->read);
    child_out = std::move(out->write);
    child_err = std::move(err->write);
    setup.bindings.emplace_back(child_out.get(), STDOUT_FILENO);
    setup.bindings.emplace_back(child_err.get(), STDERR_FILENO);
  }

  // The launcher tells the executor's context of the fork; a private context keeps the shared
  // pools' state (and their locks, which another thread may hold at that moment) out of the child.
  asio::io_context launch_context;
  bp::error_code failure;
  auto process = bp::default_process_launcher()(launch_context.get_executor(), failure, program,
                                                args, setup);
  if (failure) return std::unexpected(failure.message());
  started.pid = process.id();
  process.detach();  // awaited on the caller's executor from here
  return started;
}

// Reads `fd` to its end; what a failed read leaves out is lost.
awaitable<std::string> read_all(Fd fd) {
  std::string text;
  if (fd.get() < 0) co_return text;
  asio::readable_pipe pipe(co_await asio::this_coro::executor, fd.release());
  co_await asio::async_read(pipe, asio::dynamic_buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return text;
}

// Writes `input` to `fd` and closes it; a child that stops reading early ends the writing.
awaitable<void> feed(Fd fd, const std::optional<std::string>& input) {
  if (fd.get() < 0 || !input) co_return;
  // A write to a pipe whose reader has gone raises SIGPIPE, which would end this process; ignored,
  // the write fails with EPIPE instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  asio::writable_pipe pipe(co_await asio::this_coro::executor, fd.release());
  co_await asio::async_write(pipe, asio::buffer(*input), asio::as_tuple(asio::use_awaitable));
}

// Awaits the end of child `pid`: its exit status, or -1 when a signal ended it.
awaitable<int> wait_for_end(int pid) {
  bp::basic_process_handle<asio::any_io_executor> handle(co_await asio::this_coro::executor, pid);
  auto [error, status] = co_await handle.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return -1;
  co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

awaitable<std::expected<ProcessOutput, std::string>> run_process(std::filesystem::path program,
                                                                 std::vector<std::string> args,
                                                                 ProcessOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto started = start(program, args, options);
  if (!started) co_return std::unexpected(started.error());
  ProcessOutput output;
  std::tie(output.out, output.err, output.status) =
      co_await (feed(std::move(started->in), options.input) && read_all(std::move(started->out)) &&
                read_all(std::move(started->err)) && wait_for_end(started->pid));
  co_return output;
}

std::expected<ProcessOutput, std::string> run_process_sync(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           ProcessOptions options) {
  asio::io_context context;
  std::expected<ProcessOutput, std::string> result = std::unexpected(std::string());
  std::exception_ptr failure;
  asio::co_spawn(context, run_process(program, args, std::move(options)),
                 [&](std::exception_ptr error, std::expected<ProcessOutput, std::string> value) {
                   failure = error;
                   if (!error) result = std::move(value);
                 });
  context.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  }
  return result;
}

}  // namespace runtime
