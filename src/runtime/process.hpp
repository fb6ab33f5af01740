// The one child-process runner: starts a program directly (no shell) and collects its end, or starts
// one detached that outlives this process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

using boost::asio::awaitable;

struct ProcessOptions {
  bool capture = true;  // true: stdout and stderr read through pipes into ProcessOutput;
                        // false: inherited from this process
  std::optional<std::filesystem::path> working_directory = std::nullopt;
  std::optional<std::string> input = std::nullopt;  // written to standard input, then closed (else /dev/null)
  bool merge_error = false;  // with capture: standard error joins standard output in `out`, in the
                             // order written (`err` stays empty)
  bool die_with_parent = false;  // the child is killed when this process ends (a tool whose work
                                 // is reported by this process only, so none outlives the report)
};

struct ProcessOutput {
  int status = -1;  // exit status; -1 when the process ended by a signal
  std::string out;  // raw bytes of standard output (empty when not captured)
  std::string err;  // raw bytes of standard error (empty when not captured)
  int signal = 0;   // the signal that ended the process, 0 when it exited
  bool success() const { return status == 0; }
};

// Starts `program` directly (no shell; argv[0] = program) with `args` and awaits its end without
// blocking a thread; the pipes are read concurrently, so a child filling one never stalls. The
// error is the system's text for a program that cannot be started (e.g. "No such file or
// directory").
awaitable<std::expected<ProcessOutput, std::string>> run_process(
    std::filesystem::path program, std::vector<std::string> args, ProcessOptions options = {});

// The same, blocking the calling thread (main-thread commands, single-threaded programs, tools).
// Starts no thread.
std::expected<ProcessOutput, std::string> run_process_sync(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           ProcessOptions options = {});

struct DetachedOptions {
  // true: the program starts only once this process has ended, as the new version of a program
  // that runs one instance at a time must (started sooner, it would hand itself over to this one).
  bool after_this_process = false;
  // "NAME=value" entries the program gets besides this process's environment (each in place of an
  // entry of the same name).
  std::vector<std::string> environment = {};
};

// Starts `program` directly (no shell; argv[0] = program) with `args` as a process of its own, for
// what must outlive this process: the new version of the application, or a window the user keeps
// open. Unlike every other child it runs in a session of its own and is the child of no process
// here, so it is neither ended with this process nor waited for; a tool whose work this process
// reports is started with the forms above instead. It gets the hygiene of every child: standard
// input on /dev/null, standard output and error inherited and no other descriptor, no signal
// blocked, SIGPIPE at its default. The error is the system's text for a program that cannot be
// started. With after_this_process the program is looked at before the wait, so a program that is
// missing, not a regular file or not executable for this user (or on a file system that executes
// nothing) is reported here; what only its start can show (a damaged program file, a missing
// interpreter) comes when no starter is left to tell, and goes to standard error instead.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                DetachedOptions options = {});

// The full path of `name` (a program name without a slash) in the folders of PATH; nothing when it
// is in none of them.
std::optional<std::filesystem::path> find_program(const std::string& name);

// How a started child ended.
struct ProcessEnd {
  int status = -1;  // exit status; -1 when the process ended by a signal
  int signal = 0;   // the signal that ended the process, 0 when it exited
};

struct ChildOptions {
  bool pipe_input = false;   // true: standard input on a pipe written through input() (else /dev/null)
  bool pipe_output = false;  // true: standard output on a pipe read through output() (else inherited)
  std::optional<std::filesystem::path> working_directory = std::nullopt;
  // Descriptors handed to the child as 3, 4, ... in this order, announced the socket-activation way:
  // LISTEN_FDS (their count) and LISTEN_PID (the child's own id) join its environment.
  std::vector<int> listen_descriptors = {};
  // Descriptors handed to the child as the numbers that follow the listening ones, in this order,
  // without being announced (a started program learns of them from its own arguments or
  // environment).
  std::vector<int> inherited_descriptors = {};
  // Set: the child's whole environment ("NAME=value" entries) in place of this process's.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

// A child that runs alongside this process (a server, a daemon) until it is waited for or stopped.
// Standard error is inherited. A child still running when its handle goes is killed and reaped.
class Child {
 public:
  // Starts `program` directly (no shell; argv[0] = program) with `args`; the error is the system's
  // text for a program that cannot be started.
  static std::expected<Child, std::string> start(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 ChildOptions options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // This process's end of the child's standard input (-1 without pipe_input or once closed).
  int input() const { return input_; }
  void close_input();
  // This process's end of the child's standard output (-1 without pipe_output).
  int output() const { return output_; }
  // The next line of output (without its newline); what is left at the end of output; empty when
  // nothing came within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // How the child ended; nothing while it runs. Never blocks.
  std::optional<ProcessEnd> try_wait();
  // Blocks until the child ends.
  ProcessEnd wait();
  // Asks the child to end (SIGTERM) / ends it (SIGKILL); without effect once it has ended.
  void terminate();
  void kill();

 private:
  Child() = default;
  void release();

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;  // read from output but not yet returned
  std::optional<ProcessEnd> end_;
};

}  // namespace runtime
