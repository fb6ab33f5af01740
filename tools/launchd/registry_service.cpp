// The registry service of the launchd stand-in: registrations, removals and approvals of launch
// daemons, each a request over REGISTRY_SERVICE whose sender the kernel names and whose code
// signature is judged with that very message. Only this service writes the registry.
//
// Who may do what:
//   register    a program with a valid, trusted signature of a team. It registers the daemon of its
//               own bundle (the bundle its running program lies in), and the registration records
//               that bundle and the team of its signature. Registered again by the same bundle and
//               team, a daemon keeps its approval; by another bundle or team it needs a new one.
//   unregister  the program that registered it (its bundle and team), or an administrator.
//   approve, disapprove
//               an administrator: the superuser, or the user this stand-in runs as (in a host root of
//               one user's own, that user), as System Settings asks an administrator to allow a
//               launch daemon.
#include "launchd.hpp"

#include "host/xpc/xpc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using host::services::Registration;
using host::xpc::Dictionary;
using host::xpc::Listener;

namespace launchd {
namespace {

const char* const NOT_PERMITTED = "Operation not permitted";
const char* const NOT_SIGNED = "The operation couldn't be completed. (The caller has no valid code signature of a team.)";
// Judging a caller digests its whole program: a large one on a busy machine takes a while, and a
// registration is rare.
constexpr auto CHECK_TIME = std::chrono::seconds(60);
const char* const NOT_FOUND = "Service cannot be found";

bool administrator(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The program a process runs, where it was started from.
fs::path program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

Dictionary failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

Dictionary handle(const Listener::Sender& sender, const Dictionary& request) {
  const std::string* operation = host::xpc::get_string(request, "operation");
  const std::string* plist = host::xpc::get_string(request, "plist");
  if (operation == nullptr || plist == nullptr || !host::services::valid_plist_name(*plist)) return failure(NOT_FOUND);
  const bool signed_by_a_team = sender.signing && sender.signing->anchored && !sender.signing->team_identifier.empty();

  if (*operation == "register") {
    if (!signed_by_a_team) return failure(NOT_SIGNED);
    const fs::path bundle = host::services::bundle_of(program_of(sender.pid));
    std::error_code ec;
    if (bundle.empty() || !fs::is_regular_file(bundle / host::services::daemon_plist_in_bundle(*plist), ec))
      return failure("The operation couldn't be completed. (Launch daemon property list " + *plist +
                     " not found in the application bundle.)");
    const auto existing = host::services::own_registration(*plist);
    Registration r;
    r.plist_name = *plist;
    r.bundle = bundle;
    r.team = sender.signing->team_identifier;
    r.registered = true;
    r.approved = existing && existing->registered && existing->approved && existing->bundle == bundle &&
                 existing->team == r.team;
    if (auto written = host::services::write_registration(r); !written) return failure(written.error());
    log_line("registered " + r.plist_name + " " + r.bundle.string() + " team " + r.team);
    return {{"ok", true}, {"approved", r.approved}};
  }

  auto existing = host::services::own_registration(*plist);
  if (*operation == "unregister") {
    if (!existing) return failure(NOT_FOUND);
    const bool own = signed_by_a_team && sender.signing->team_identifier == existing->team &&
                     host::services::bundle_of(program_of(sender.pid)) == existing->bundle;
    if (!own && !administrator(sender.uid)) return failure(NOT_PERMITTED);
    existing->registered = false;
    existing->approved = false;
    if (auto written = host::services::write_registration(*existing); !written) return failure(written.error());
    log_line("unregistered " + *plist);
    return {{"ok", true}};
  }

  if (*operation == "approve" || *operation == "disapprove") {
    if (!administrator(sender.uid)) return failure(NOT_PERMITTED);
    if (!existing || !existing->registered) return failure(*plist + " is not registered");
    existing->approved = *operation == "approve";
    if (auto written = host::services::write_registration(*existing); !written) return failure(written.error());
    log_line((existing->approved ? "approved " : "disapproved ") + *plist);
    return {{"ok", true}};
  }
  return failure(NOT_FOUND);
}

}  // namespace

std::expected<void, std::string> serve_registry() {
  auto listener = Listener::create_mach_service(host::services::REGISTRY_SERVICE);
  if (!listener) return std::unexpected(listener.error());
  listener->accept_every_peer();
  listener->set_check_time(CHECK_TIME);
  std::thread([listener = std::make_shared<Listener>(std::move(*listener))] {
    Listener& queue = *listener;
    queue.run({
        .connected = [](Listener::ConnectionId) {},
        .message =
            [&queue](Listener::ConnectionId connection, const host::xpc::Object& message,
                     std::optional<std::uint64_t> reply_number) {
              const auto* request = std::get_if<Dictionary>(&message);
              const auto sender = queue.sender(connection);
              if (request == nullptr || !sender || !reply_number) return;
              queue.send_reply(connection, *reply_number, handle(*sender, *request));
            },
        .invalid = [](Listener::ConnectionId) {},
    });
  }).detach();
  return {};
}

}  // namespace launchd
