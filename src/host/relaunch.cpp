#include "host/relaunch.hpp"

#include "runtime/process.hpp"

#include <cstdlib>

namespace host {
namespace {

// The successor's environment names its predecessor: "<pid>.<start>" (owner_token).
constexpr const char* PREDECESSOR_VARIABLE = "KELVO_PREDECESSOR";

}  // namespace

std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& program) {
  // The successor is no tool of this process but the application itself, which must outlive it:
  // started detached, and only once this process has gone.
  return runtime::start_detached(program, {},
                                 {.after_this_process = true,
                                  .environment = {std::string(PREDECESSOR_VARIABLE) + "=" + owner_token()}});
}

std::optional<ProcessOwner> predecessor() {
  const char* token = std::getenv(PREDECESSOR_VARIABLE);
  if (token == nullptr) return std::nullopt;
  // A process that inherited it from a relaunched ancestor finds a predecessor long gone, whom
  // nothing waits for (see owner_runs).
  return owner_from_token(token);
}

}  // namespace host
