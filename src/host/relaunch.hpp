// A program that succeeds this process: the new version of the application, started by its own
// update. It starts once this process has ended and is told which process it succeeds (by id and
// start time), so that it takes over what that one held beyond its end (its single-instance name,
// which the session bus releases only once it has seen the end) only when that is let go.
#pragma once

#include "host/owner.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace host {

// Starts `program` detached, once this process has ended, as the successor of this process. The
// error is the system's text for a program that cannot be started.
std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& program);

// The process this one was started to succeed (relaunch_after_exit); nothing for any other start.
std::optional<ProcessOwner> predecessor();

}  // namespace host
