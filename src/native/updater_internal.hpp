// The update bridge's inner parts, open to the tests: the clock it reads and a way back to the
// state of a fresh process.
#pragma once

#include <functional>

namespace kelvo_native {

// Seconds of system uptime on a monotonic clock that does not advance while the computer sleeps.
double system_uptime();

// Replaces the uptime clock (an empty function restores the system's).
void set_uptime_source(std::function<double()> source);

// Forgets the controller, the delegate (with any pending block) and the started flag, as in a
// fresh process; the framework library stays loaded.
void forget_update_controller();

}  // namespace kelvo_native
