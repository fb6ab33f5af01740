// The launchd stand-in's parts: its log, the verified start of a daemon, and the registry service
// through which applications register their daemons and a person approves them.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/services/services.hpp"

#include <expected>
#include <string>
#include <vector>

namespace launchd {

// One line of <root>/private/var/log/kelvo-launchd.log.
void log_line(const std::string& line);

// A daemon as it may be started now: its description, read from the property-list bytes its
// program's signature seals, and its program, sealed in memory and signed by the team its
// registration recorded.
struct VerifiedDaemon {
  host::services::DaemonDescription description;
  host::codesign::SealedProgram program;
};

// Checks a registered daemon as launchd does before it starts one: its property list and program lie
// inside the registered bundle (no "..", no link on the way), the program's signature is intact,
// anchored and made by the registration's team, and that signature seals the very bytes of the
// property list that name the program. Fails with the reason.
std::expected<VerifiedDaemon, std::string> verify_daemon(const host::services::Registration& registration);

// What the files of a registered daemon look like now (identity, size, times of the bundle, its
// property list, its program and the program's signature): a change means the daemon is checked again.
std::string daemon_fingerprint(const host::services::Registration& registration, const std::string& program);

// The fixed environment of every daemon, whatever this stand-in was started with.
std::vector<std::string> daemon_environment();

// Runs `daemon` in place of this process (the verified start a service manager such as systemd calls),
// with the listening sockets this process was handed as descriptors 3 and on (LISTEN_FDS), the
// program started from its sealed copy and handed its signature. Returns only on failure.
std::string exec_daemon(VerifiedDaemon& daemon, int listening);

// The registry service: serves REGISTRY_SERVICE on a thread of its own for the life of the process.
// Fails when its socket cannot be made.
std::expected<void, std::string> serve_registry();

}  // namespace launchd
