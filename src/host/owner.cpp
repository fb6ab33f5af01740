#include "host/owner.hpp"

#include "host/unique_fd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// The owner at the start of `text` ("<pid>.<start>" or "<pid>"), which moves past it.
std::optional<ProcessOwner> take_owner(std::string_view& text) {
  std::string_view name = text;
  const auto pid = take_number(name);
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  ProcessOwner owner{static_cast<int>(*pid), 0};
  if (name.starts_with('.')) {
    name.remove_prefix(1);
    const auto started = take_number(name);
    if (!started || *started == 0) return std::nullopt;
    owner.started = *started;
  }
  text = name;
  return owner;
}

}  // namespace

std::optional<ProcessOwner> owner_from_token(std::string_view token) {
  const auto owner = take_owner(token);
  if (!owner || owner->started == 0 || !token.empty()) return std::nullopt;
  return owner;
}

bool await_end(const ProcessOwner& owner, std::chrono::steady_clock::time_point deadline) {
  // Once open, the descriptor names that one process for good, whatever later takes its id; it is
  // the owner only if the owner still runs now.
  const UniqueFd process(::pidfd_open(owner.pid, 0));
  if (!owner_runs(owner)) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !owner_runs(owner);
    if (!process) {
      // No descriptor for it (a system without them, or none left): looked at now and then.
      ::usleep(static_cast<useconds_t>(std::min<long>(left.count(), 20) * 1000));
      if (!owner_runs(owner)) return true;
      continue;
    }
    pollfd ended{process.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(std::min<long>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return !owner_runs(owner);
  }
}

std::optional<ProcessOwner> owner_in_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto owner = take_owner(name);
  if (!owner || !name.starts_with('-')) return std::nullopt;
  return owner;
}

}  // namespace host
