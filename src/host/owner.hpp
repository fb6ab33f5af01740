// Who made a file or folder that a killed process may leave behind: a process told by its id and
// its start time, so that neither a reused process id nor a process that merely inherited the id
// (init, a reaper) is ever taken for the one that made it. Such names carry their owner as
// "<prefix><pid>.<start>-...", and the next process that works in the folder removes those whose
// owner has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct ProcessOwner {
  int pid = 0;
  std::uint64_t started = 0;  // clock ticks from boot to the process's start; 0: not known
  bool operator==(const ProcessOwner&) const = default;
};

// The start time of the process `pid` while it runs (a zombie has ended); nothing otherwise.
std::optional<std::uint64_t> start_time(int pid);

// This process.
ProcessOwner this_process();

// Whether the owner still runs: a process with its id runs and started when it did. An owner whose
// start time is not known (a name written before start times were) runs while its id does.
bool owner_runs(const ProcessOwner& owner);

// This process as it is written into names: "<pid>.<start>".
std::string owner_token();

// The owner as owner_token() writes it, "<pid>.<start>", and nothing else; nothing for other text.
std::optional<ProcessOwner> owner_from_token(std::string_view token);

// Waits for the owner's end, at most until `deadline`: true once it has ended (or when it was not
// running), false when it still runs at the deadline.
bool await_end(const ProcessOwner& owner, std::chrono::steady_clock::time_point deadline);

// The owner written in `name` right after `prefix` and followed by "-": "<pid>.<start>-", or
// "<pid>-" as older names have it; nothing when the name has no owner there.
std::optional<ProcessOwner> owner_in_name(std::string_view name, std::string_view prefix);

}  // namespace host
