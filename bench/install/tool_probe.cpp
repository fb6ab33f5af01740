// Stands in the host root in place of a stand-in tool (hdiutil, pkgutil, installer) during the
// install benchmark: starts the real tool with the same arguments and streams, waits for it, and
// appends one line to "<host root>/private/tmp/kelvo-bench-tools.log": the tool, its first
// argument, its start and end (CLOCK_MONOTONIC, ns) and its peak resident size (KiB). It links
// nothing but the C library, so it adds about a millisecond to each tool's start.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string name = self.substr(self.rfind('/') + 1);
  // <root>/usr/bin/<tool> or <root>/usr/sbin/<tool>
  std::string root = self;
  for (int i = 0; i < 3; ++i) root = root.substr(0, root.rfind('/'));
  std::vector<std::string> args{"kelvo-standin", name};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const long long start = now_ns();
  pid_t pid = -1;
  if (posix_spawn(&pid, KELVO_STANDIN_EXE, nullptr, nullptr, raw.data(), environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  const long long end = now_ns();
  if (FILE* log = std::fopen((root + "/private/tmp/kelvo-bench-tools.log").c_str(), "a")) {
    std::fprintf(log, "%s %s %lld %lld %ld\n", name.c_str(), argc > 1 ? argv[1] : "-", start, end, usage.ru_maxrss);
    std::fclose(log);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
