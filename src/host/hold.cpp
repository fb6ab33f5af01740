#include "host/hold.hpp"

#ifndef KELVO_PRODUCTION
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#endif

namespace host {

#ifdef KELVO_PRODUCTION
void before_write(std::uint64_t) {}
#else
namespace {

struct Hold {
  std::uint64_t bytes = 0;
  std::string file;
};

// The hold this program was asked for, read once.
const Hold* requested() {
  static const Hold* hold = []() -> const Hold* {
    const char* text = std::getenv("KELVO_TEST_HOLD");
    if (text == nullptr) return nullptr;
    std::istringstream in(text);
    std::string program;
    auto* parsed = new Hold;
    if (!(in >> program >> parsed->bytes) || !std::getline(in >> std::ws, parsed->file) || parsed->file.empty() ||
        program != program_invocation_short_name) {
      delete parsed;
      return nullptr;
    }
    return parsed;
  }();
  return hold;
}

}  // namespace

void before_write(std::uint64_t bytes) {
  static std::atomic<std::uint64_t> written{0};
  static std::atomic<bool> held{false};
  const Hold* hold = requested();
  if (hold == nullptr) return;
  if (written.fetch_add(bytes) < hold->bytes || held.exchange(true)) return;
  const std::string pid = std::to_string(::getpid());
  const std::string staged = hold->file + ".new";
  if (int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    ::rename(staged.c_str(), hold->file.c_str());  // whole, so the test never reads a part of it
  }
  const std::string go = hold->file + ".go";
  while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

}  // namespace host
