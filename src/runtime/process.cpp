// The one process runner, kept as one piece: the awaited run, the blocking run, the held child and
// the detached start all go through the same launcher (descriptor, environment and signal hygiene of
// every child), whose pieces are private to this file.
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
#include <boost/type_traits.hpp>
// Header-only, this file its one user.
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

extern char** environ;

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

// What the child gets: where its standard streams go, the descriptors it inherits, its folder.
struct Plan {
  bool in_pipe = false;   // else /dev/null
  bool out_pipe = false;  // else inherited
  enum class Err { inherit, pipe, to_out } err = Err::inherit;
  const std::optional<std::filesystem::path>* working_directory = nullptr;
  const std::vector<int>* listen = nullptr;  // handed over as 3, 4, ...
  const std::vector<int>* inherited = nullptr;  // handed over after them
  bool die_with_parent = false;
  const std::optional<std::vector<std::string>>* environment = nullptr;  // set: the child's whole environment
};

// The launcher's hooks for the child: its descriptors, environment, folder and signal state.
struct ChildSetup {
  std::vector<std::pair<int, int>> bindings;  // (descriptor here, number in the child)
  const std::optional<std::filesystem::path>* working_directory = nullptr;
  // A replaced environment (no pointers: this process's), and where the child writes its own id into it.
  std::vector<std::string> environment;
  std::vector<char*> environment_pointers;
  char* own_pid = nullptr;
  pid_t parent = 0;  // set: the child is killed when this process ends

  // The child's environment: `base` (this process's when there is none) without socket-activation
  // variables, and with them for `count` descriptors when there are any; the child then fills in
  // LISTEN_PID.
  void replace_environment(const std::optional<std::vector<std::string>>* base, std::size_t count) {
    auto keep = [&](std::string_view text) {
      if (!text.starts_with("LISTEN_FDS=") && !text.starts_with("LISTEN_PID=")) environment.emplace_back(text);
    };
    if (base != nullptr && *base) {
      for (const auto& entry : **base) keep(entry);
    } else {
      for (char** entry = environ; *entry != nullptr; ++entry) keep(*entry);
    }
    if (count > 0) {
      environment.push_back("LISTEN_FDS=" + std::to_string(count));
      environment.push_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    for (auto& entry : environment) environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);
    if (count > 0) own_pid = environment.back().data() + std::string_view("LISTEN_PID=").size();
  }

  bp::error_code on_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                          const char* const*) {
    for (const auto& [fd, target] : bindings) {
      if (target > STDERR_FILENO) launcher.fd_whitelist.push_back(target);
    }
    if (!environment_pointers.empty()) launcher.env = environment_pointers.data();
    return {};
  }

  // Runs in the child between fork and exec: async-signal-safe calls only.
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&,
                               const char* const*) {
    // The child starts with no signal blocked, whatever the starting thread blocks, and with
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
    if (own_pid != nullptr) write_decimal(own_pid, ::getpid());
    if (parent != 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return bp::error_code(errno, bp::system_category());
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took hold
    }
    if (*working_directory && ::chdir((*working_directory)->c_str()) == -1) {
      return bp::error_code(errno, bp::system_category());
    }
    return {};
  }

  static void write_decimal(char* out, long value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 20);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
  }
};

// Starts the program with posix_spawn, which glibc runs as a vfork: the child borrows this
// process's memory until the exec, so a start costs the same however large this process is (a fork
// copies the page tables of hundreds of MiB first). The child gets what the fork launcher gives:
// the bound descriptors and no other, no signal blocked, SIGPIPE at its default, its folder.
std::expected<int, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const ChildSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(system_error_text(error));
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_error_text(error));
  }
  int error = 0;
  // A descriptor bound to its own number loses close-on-exec (the dup2 of the same number does so).
  for (const auto& [fd, target] : setup.bindings)
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, fd, target);
  if (error == 0 && *setup.working_directory)
    error = ::posix_spawn_file_actions_addchdir_np(&actions, (*setup.working_directory)->c_str());
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  char* const* environment = setup.environment_pointers.empty() ? environ : setup.environment_pointers.data();
  if (error == 0) error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(system_error_text(error));
  return static_cast<int>(pid);
}

// This process's ends of a started child's pipes (closed ones where the plan has none).
struct Started {
  int pid = -1;
  Fd out, err, in;
};

std::expected<Started, std::string> start(const std::filesystem::path& program,
                                          const std::vector<std::string>& args, const Plan& plan) {
  Started started;
  ChildSetup setup;
  setup.working_directory = plan.working_directory;
  if (plan.die_with_parent) setup.parent = ::getpid();
  Fd child_in, child_out, child_err;
  if (plan.in_pipe) {
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    started.in = std::move(in->write);
    child_in = std::move(in->read);
  } else {
    child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.get() < 0) return std::unexpected(system_error_text(errno));
  }
  setup.bindings.emplace_back(child_in.get(), STDIN_FILENO);
  if (plan.out_pipe) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    started.out = std::move(out->read);
    child_out = std::move(out->write);
    setup.bindings.emplace_back(child_out.get(), STDOUT_FILENO);
    if (plan.err == Plan::Err::to_out) setup.bindings.emplace_back(child_out.get(), STDERR_FILENO);
  }
  if (plan.err == Plan::Err::pipe) {
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    started.err = std::move(err->read);
    child_err = std::move(err->write);
    setup.bindings.emplace_back(child_err.get(), STDERR_FILENO);
  }
  const std::size_t listening = plan.listen ? plan.listen->size() : 0;
  const std::size_t inherited = plan.inherited ? plan.inherited->size() : 0;
  // Each handed descriptor goes to its number through a copy above all of those numbers, so no
  // placing overwrites a descriptor another placing still takes from.
  const int first_free = 3 + static_cast<int>(listening + inherited);
  std::vector<Fd> handed;
  for (std::size_t i = 0; i < listening + inherited; ++i) {
    const int source = i < listening ? (*plan.listen)[i] : (*plan.inherited)[i - listening];
    Fd copy(::fcntl(source, F_DUPFD_CLOEXEC, first_free));
    if (copy.get() < 0) return std::unexpected(system_error_text(errno));
    setup.bindings.emplace_back(copy.get(), 3 + static_cast<int>(i));
    handed.push_back(std::move(copy));
  }
  if (listening > 0 || (plan.environment != nullptr && *plan.environment)) setup.replace_environment(plan.environment, listening);

  // The spawn closes every descriptor above the standard ones; handed descriptors need the fork's
  // launcher, which keeps those it was told of.
  if (setup.own_pid == nullptr && setup.parent == 0 && inherited == 0) {
    auto pid = spawn(program, args, setup);
    if (!pid) return std::unexpected(pid.error());
    started.pid = *pid;
    return started;
  }
  // A socket-activated child must find its own id in its environment, and a child that dies with
  // this process must ask for that itself: both only a fork can do before the program starts. The launcher tells the executor's context of the fork; a private
  // context keeps the shared pools' state (and their locks, which another thread may hold at that
  // moment) out of the child.
  asio::io_context launch_context;
  bp::error_code failure;
  auto process = bp::default_process_launcher()(launch_context.get_executor(), failure, program,
                                                args, setup);
  if (failure) return std::unexpected(failure.message());
  started.pid = process.id();
  process.detach();  // awaited by the caller from here
  return started;
}

ProcessEnd decode(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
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

// Awaits the end of child `pid`.
awaitable<ProcessEnd> wait_for_end(int pid) {
  bp::basic_process_handle<asio::any_io_executor> handle(co_await asio::this_coro::executor, pid);
  auto [error, status] = co_await handle.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) co_return ProcessEnd{};
  co_return decode(status);
}

}  // namespace

awaitable<std::expected<ProcessOutput, std::string>> run_process(std::filesystem::path program,
                                                                 std::vector<std::string> args,
                                                                 ProcessOptions options) {
  using namespace asio::experimental::awaitable_operators;
  Plan plan{.in_pipe = options.input.has_value(),
            .out_pipe = options.capture,
            .err = !options.capture      ? Plan::Err::inherit
                   : options.merge_error ? Plan::Err::to_out
                                         : Plan::Err::pipe,
            .working_directory = &options.working_directory,
            .listen = nullptr,
            .die_with_parent = options.die_with_parent};
  auto started = start(program, args, plan);
  if (!started) co_return std::unexpected(started.error());
  ProcessOutput output;
  ProcessEnd end;
  std::tie(output.out, output.err, end) =
      co_await (feed(std::move(started->in), options.input) && read_all(std::move(started->out)) &&
                read_all(std::move(started->err)) && wait_for_end(started->pid));
  output.status = end.status;
  output.signal = end.signal;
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

std::optional<std::filesystem::path> find_program(const std::string& name) {
  auto found = bp::environment::find_executable(name);
  if (found.empty()) return std::nullopt;
  return std::filesystem::path(found);
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                DetachedOptions options) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // This process's environment with the given entries in place of those of their names; made here,
  // since the children may not allocate.
  std::vector<std::string> environment_text;
  std::vector<char*> environment;
  if (!options.environment.empty()) {
    const auto given = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      return std::ranges::any_of(options.environment, [&](const std::string& e) { return e.starts_with(name); });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!given(*entry)) environment_text.emplace_back(*entry);
    }
    environment_text.insert(environment_text.end(), options.environment.begin(), options.environment.end());
    for (auto& entry : environment_text) environment.push_back(entry.data());
    environment.push_back(nullptr);
  }
  char* const* const envp = environment.empty() ? environ : environment.data();
  const Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.get() < 0) return std::unexpected(system_error_text(errno));
  // The child's error number reaches this process through `report` when the program cannot be
  // started; the pipe closes on exec, so its end without a word means the program runs.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  // With after_this_process the child waits for the end of `release`, whose writing end only this
  // process holds (close-on-exec keeps it out of every other program) and keeps until it ends.
  std::optional<Pipe> release;
  if (options.after_this_process) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    release = std::move(*made);
  }

  // Two forks: the first child starts a session of its own and ends at once, so the program runs
  // as an orphan that the system waits for. fork, not posix_spawn: the program must wait for
  // `release` before it starts. This process has other threads, so only async-signal-safe calls
  // follow in the children.
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(system_error_text(errno));
  if (child == 0) {
    int report_to = report->write.get();
    const auto fail = [&report_to](int error) {
      if (report_to >= 0) {
        ssize_t ignored = ::write(report_to, &error, sizeof error);
        (void)ignored;
      }
      ::_exit(127);
    };
    if (::setsid() < 0) fail(errno);
    const pid_t program_pid = ::fork();
    if (program_pid < 0) fail(errno);
    if (program_pid > 0) ::_exit(0);
    if (release) {
      // The starter may be gone when the program starts: what can be told of it now is told now
      // (execve refuses what is not a regular file, and faccessat also says "no" on a file system
      // mounted without execution).
      struct stat file;
      if (::stat(argv[0], &file) != 0) fail(errno);
      if (!S_ISREG(file.st_mode)) fail(EACCES);
      if (::faccessat(AT_FDCWD, argv[0], X_OK, AT_EACCESS) != 0) fail(errno);
    }
    // Standard input on /dev/null (a dup2 onto its own number would keep close-on-exec).
    if ((null.get() == STDIN_FILENO ? ::fcntl(STDIN_FILENO, F_SETFD, 0) : ::dup2(null.get(), STDIN_FILENO)) < 0)
      fail(errno);
    // Above 2 only one descriptor stays, as 3 and closed on exec: the report's end, or the end of
    // `release` to wait on. Closed before the wait, this process's files, sockets and locks are
    // not held past its end.
    const int kept = release ? release->read.get() : report_to;
    if (kept != 3 && ::dup3(kept, 3, O_CLOEXEC) < 0) fail(errno);
    ::close_range(4, ~0U, 0);
    if (release) {
      report_to = -1;  // closed: the starter must not wait for its own end
      char byte;
      while (::read(3, &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(3);
    } else {
      report_to = 3;
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp);
    const int error = errno;
    if (release) {
      // No starter is left to tell: the program's start fails where its output would have gone.
      const auto say = [](const char* text) {
        ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
        (void)ignored;
      };
      say(argv[0]);
      say(": the program could not be started: ");
      const char* why = ::strerrordesc_np(error);
      say(why != nullptr ? why : "unknown error");
      say("\n");
    }
    fail(error);
  }
  report->write.reset();
  if (release) {
    release->read.reset();
    release->write.release();  // kept open on purpose until this process ends
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(system_error_text(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("the program did not start"));
  return {};
}

std::expected<Child, std::string> Child::start(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               ChildOptions options) {
  const Plan plan{.in_pipe = options.pipe_input,
                  .out_pipe = options.pipe_output,
                  .err = Plan::Err::inherit,
                  .working_directory = &options.working_directory,
                  .listen = &options.listen_descriptors,
                  .inherited = &options.inherited_descriptors,
                  .environment = &options.environment};
  auto started = runtime::start(program, args, plan);
  if (!started) return std::unexpected(started.error());
  Child child;
  child.pid_ = started->pid;
  child.input_ = started->in.release();
  child.output_ = started->out.release();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      buffered_(std::exchange(other.buffered_, {})),
      end_(std::exchange(other.end_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    buffered_ = std::exchange(other.buffered_, {});
    end_ = std::exchange(other.end_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !end_) {
    kill();
    wait();
  }
  close_input();
  Fd(std::exchange(output_, -1));
  pid_ = -1;
}

void Child::close_input() { Fd(std::exchange(input_, -1)); }

std::string Child::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return {};
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(buffered_, {});
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<ProcessEnd> Child::try_wait() {
  if (end_ || pid_ <= 0) return end_;
  int status = 0;
  pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  while (reaped < 0 && errno == EINTR) reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) end_ = decode(status);
  else if (reaped < 0) end_ = ProcessEnd{};  // not ours to wait for any more
  return end_;
}

ProcessEnd Child::wait() {
  if (end_ || pid_ <= 0) return end_.value_or(ProcessEnd{});
  int status = 0;
  pid_t reaped = ::waitpid(pid_, &status, 0);
  while (reaped < 0 && errno == EINTR) reaped = ::waitpid(pid_, &status, 0);
  end_ = reaped == pid_ ? decode(status) : ProcessEnd{};
  return *end_;
}

void Child::terminate() {
  if (pid_ > 0 && !end_) ::kill(pid_, SIGTERM);
}

void Child::kill() {
  if (pid_ > 0 && !end_) ::kill(pid_, SIGKILL);
}

}  // namespace runtime
