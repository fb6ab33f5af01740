// The one child-process runner: starts a program directly (no shell) and collects its end.
#pragma once

#include <boost/asio/awaitable.hpp>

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
};

struct ProcessOutput {
  int status = -1;  // exit status; -1 when the process ended by a signal
  std::string out;  // raw bytes of standard output (empty when not captured)
  std::string err;  // raw bytes of standard error (empty when not captured)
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

}  // namespace runtime
