// /usr/bin/open:
//   open URL                       hands the link to the desktop's default handler (xdg-open) and
//                                  ends with its status, as macOS's open does for a URL;
//   open [-n] [-W] -a APP FILE     opens FILE with the application APP; the one application known
//                                  here is the Installer (/System/Library/CoreServices/Installer.app),
//                                  run in this process, so the call always waits for it to quit.
#include "installer_app.hpp"
#include "standin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

constexpr std::string_view INSTALLER_APP = "/System/Library/CoreServices/Installer.app";

int usage() {
  std::fprintf(stderr, "Usage: open [-n] [-W] [-a <application>] <file or URL>\n");
  return 1;
}

int open_url(std::string link) {
  std::string tool = "xdg-open";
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

int open_main(const std::vector<std::string>& args) {
  std::optional<std::string> application;
  std::vector<std::string> files;
  bool options = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-n" || args[i] == "-W") {
      options = true;
    } else if (args[i] == "-a") {
      if (++i == args.size()) return usage();
      application = args[i];
    } else if (args[i].empty() || args[i].front() == '-') {
      return usage();
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1) return usage();
  if (!application) return options ? usage() : open_url(files.front());
  if (*application != INSTALLER_APP && *application != "Installer") {
    std::fprintf(stderr, "Unable to find application named '%s'\n", application->c_str());
    return 1;
  }
  return standin::run_installer_app(files.front());
}

}  // namespace

KELVO_STANDIN("open", open_main);
