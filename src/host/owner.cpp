#include "host/owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

namespace host {
namespace {

// A decimal number at the start of `text`, which moves past it; nothing when none is there.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<std::uint64_t> start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses itself: the fields that count
  // begin after the last ")": the state (field 3) and, nineteen fields later, the start time (22).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    if (field == 3 && (rest.front() == 'Z' || rest.front() == 'X')) return std::nullopt;
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return take_number(rest);
}

ProcessOwner this_process() {
  static const std::uint64_t started = start_time(::getpid()).value_or(0);
  return {::getpid(), started};
}

bool owner_runs(const ProcessOwner& owner) {
  if (owner.pid <= 0) return false;
  if (owner.started == 0) return ::kill(owner.pid, 0) == 0 || errno != ESRCH;
  return start_time(owner.pid) == owner.started;
}

std::string owner_token() {
  const ProcessOwner self = this_process();
  return std::to_string(self.pid) + "." + std::to_string(self.started);
}

std::optional<ProcessOwner> owner_in_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto pid = take_number(name);
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  ProcessOwner owner{static_cast<int>(*pid), 0};
  if (name.starts_with('.')) {
    name.remove_prefix(1);
    const auto started = take_number(name);
    if (!started || *started == 0) return std::nullopt;
    owner.started = *started;
  }
  if (!name.starts_with('-')) return std::nullopt;
  return owner;
}

}  // namespace host
