// /usr/bin/open: "open URL" hands the link to the desktop's default handler (xdg-open) and ends
// with its status, as macOS's open does for a URL.
#include "runtime/process.hpp"
#include "standin.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int open_main(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0].front() == '-') {
    std::fprintf(stderr, "open: this stand-in opens exactly one URL\n");
    return 1;
  }
  const auto tool = runtime::find_program("xdg-open");
  if (!tool) {
    std::fprintf(stderr, "open: %s\n", std::strerror(ENOENT));
    return 1;
  }
  auto ended = runtime::run_process_sync(*tool, {args[0]}, {.capture = false});
  if (!ended) {
    std::fprintf(stderr, "open: %s\n", ended.error().c_str());
    return 1;
  }
  return ended->status >= 0 ? ended->status : 1;
}

}  // namespace

KELVO_STANDIN("open", open_main);
