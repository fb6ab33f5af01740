#include "host/hold.hpp"

#ifndef KELVO_PRODUCTION
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#endif

namespace host {

#ifdef KELVO_PRODUCTION
void before_write(std::uint64_t) {}
void before_removal() {}
#else
namespace {

struct Hold {
  bool removals = false;  // counts removed entries rather than written bytes
  std::uint64_t count = 0;
  std::string file;
};

// The hold this program was asked for, read once.
const Hold* requested() {
  static const Hold* hold = []() -> const Hold* {
    const char* text = std::getenv("KELVO_TEST_HOLD");
    if (text == nullptr) return nullptr;
    std::istringstream in(text);
    std::string program, count;
    auto* parsed = new Hold;
    constexpr std::string_view REMOVED = "removed:";
    if (!(in >> program >> count) || !std::getline(in >> std::ws, parsed->file) || parsed->file.empty() ||
        program != program_invocation_short_name) {
      delete parsed;
      return nullptr;
    }
    parsed->removals = count.starts_with(REMOVED);
    const std::string_view number = std::string_view(count).substr(parsed->removals ? REMOVED.size() : 0);
    if (std::from_chars(number.data(), number.data() + number.size(), parsed->count).ptr != number.data() + number.size()) {
      delete parsed;
      return nullptr;
    }
    return parsed;
  }();
  return hold;
}

// Counts `amount` towards the hold of its kind and holds once the count is reached: once per program.
void count_towards(bool removals, std::uint64_t amount) {
  static std::atomic<std::uint64_t> counted{0};
  static std::atomic<bool> held{false};
  const Hold* hold = requested();
  if (hold == nullptr || hold->removals != removals) return;
  if (counted.fetch_add(amount) < hold->count || held.exchange(true)) return;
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

}  // namespace

void before_write(std::uint64_t bytes) { count_towards(false, bytes); }

void before_removal() { count_towards(true, 1); }
#endif

}  // namespace host
