/*
 * Spawns one tool with posix_spawn, passing the argument vector directly with the parent's
 * environment, and reaps it with waitpid. When capture is set, two close-on-exec pipes become the
 * child's standard output and standard error. The parent then closes its write ends and polls both
 * read ends until each ends, keeping only standard output, and only after that does it wait for
 * the child. utf8_lossy turns captured bytes into valid UTF-8.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace app {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// Owns both ends of one pipe and closes any still open on scope exit, so every early return in
// run_tool releases them.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Setting the end to -1 keeps the destructor from closing it a second time.
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Reads both pipes to their end, keeping what comes from `out`.
void drain(int out, int err, std::string& kept) {
  // Both streams are watched together, so a child filling the unread pipe cannot stall while only
  // the other is read.
  std::array<pollfd, 2> watched{{{out, POLLIN, 0}, {err, POLLIN, 0}}};
  int open = 2;
  std::array<char, 8192> buffer{};
  // A stream that ends gets fd -1, which poll ignores, and leaves the count of open streams.
  while (open > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (auto& w : watched) {
      if (w.fd < 0 || w.revents == 0) continue;
      const ssize_t n = ::read(w.fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (w.fd == out) kept.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        w.fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::expected<ToolOutcome, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 bool capture) {
  // argv points into argv_text, so argv_text must outlive the spawn; argv[0] is the program path
  // and the list ends with the null pointer posix_spawn needs.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 places them on descriptors
    // 1 and 2.
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(system_error_text(errno));
    }
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  }
  pid_t pid = -1;
  // The program path is used as given, with no PATH search; without capture the child inherits
  // standard output and error.
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure in its return value, not in errno.
  if (started != 0) return std::unexpected(system_error_text(started));

  ToolOutcome outcome;
  if (capture) {
    // Without closing the parent's write ends, the read ends never reach end of file and drain
    // never returns.
    out.close_end(1);
    err.close_end(1);
    drain(out.fds[0], err.fds[0], outcome.out);
  }
  int status = 0;
  // Reaping comes only after draining, and interrupted waits are retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  }
  // Death by a signal, or any non-zero exit status, counts as failure.
  outcome.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 needs at least A0 next to refuse overlong forms; ED stops at 9F to refuse surrogates.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 needs at least 90 to refuse overlong forms; F4 stops at 8F so nothing exceeds U+10FFFF.
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // Take the longest valid prefix; a broken sequence is replaced once (maximal subpart rule).
    std::size_t taken = 1;
    // length 0 marks an impossible lead such as 0x80 or 0xF5, which becomes one U+FFFD by itself.
    bool complete = length > 0;
    for (std::size_t k = 1; complete && k < length; ++k) {
      if (i + k >= bytes.size()) {
        complete = false;
        break;
      }
      const unsigned char c = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      out.append(bytes.substr(i, length));
    } else {
      out += REPLACEMENT;
    }
    // Example: E2 82 41 takes E2 82 as a valid prefix, emits one U+FFFD and resumes at 41, which
    // is copied unchanged.
    i += taken;
  }
  return out;
}

}  // namespace app
