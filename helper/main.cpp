// KelvoTeskInstallerHelper: the privileged helper. Started on demand for its mach service, it serves
// only the application signed by its own team, one request at a time, and ends itself 30 s after its
// last connection closed (or after it started without one).
#include "requests.hpp"

#include "host/system.hpp"
#include "host/xpc/xpc.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr auto IDLE_DELAY = std::chrono::seconds(30);

// The idle-exit state: open connections and the pending exit.
struct IdleExit {
  host::xpc::Listener& queue;
  std::int64_t open_connections = 0;
  std::optional<std::uint64_t> pending_exit;

  void schedule() {
    pending_exit = queue.after(IDLE_DELAY, [] { std::exit(0); });
  }
  void connection_opened() {
    if (open_connections++ == 0 && pending_exit) {
      queue.cancel_work(*pending_exit);
      pending_exit.reset();
    }
  }
  void connection_invalid() {
    if (--open_connections == 0) schedule();
  }
};

}  // namespace

int main() {
  auto listener = host::xpc::Listener::create_mach_service(helper::MACH_SERVICE);
  if (!listener) return 1;
  if (host::system_older_than(12)) return 2;
  std::optional<std::string> team = helper::ownTeamIdentifier();
  if (!team || team->empty()) return 2;
  // The team identifier is never compiled in: only programs of the team that signed this helper pass.
  if (team->find('"') != std::string::npos) return 2;
  const std::string requirement = std::string("identifier \"") + helper::CLIENT_IDENTIFIER +
                                  "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + *team + "\"";
  if (!listener->set_peer_code_signing_requirement(requirement)) return 2;

  helper::reclaim_leftovers();

  IdleExit idle{*listener, 0, std::nullopt};
  idle.schedule();

  host::xpc::Listener& queue = *listener;
  queue.run({
      .connected = [&](host::xpc::Listener::ConnectionId) { idle.connection_opened(); },
      .message =
          [&](host::xpc::Listener::ConnectionId connection, const host::xpc::Object& message,
              std::optional<std::uint64_t> reply_number) {
            auto request = helper::decode_request(message);
            if (!request) return;  // not a dictionary: no request, no reply
            auto error = helper::handle_request(*request, helper::ownTeamIdentifier);
            if (reply_number) queue.send_reply(connection, *reply_number, helper::make_reply(error));
          },
      .invalid = [&](host::xpc::Listener::ConnectionId) { idle.connection_invalid(); },
  });
}
