// /usr/bin/open: "open URL" hands the link to the desktop's default handler (xdg-open) and ends
// with its status, as macOS's open does for a URL.
#include "standin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

int open_main(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0].front() == '-') {
    std::fprintf(stderr, "open: this stand-in opens exactly one URL\n");
    return 1;
  }
  std::string tool = "xdg-open", link = args[0];
  char* argv[] = {tool.data(), link.data(), nullptr};
  pid_t pid = -1;
  if (int error = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); error != 0) {
    std::fprintf(stderr, "open: %s\n", std::strerror(error));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

KELVO_STANDIN("open", open_main);
