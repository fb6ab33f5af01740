/*
 * Implements the C bridge to the privileged installer daemon. serviceState maps the daemon's
 * registration status to a kelvo_installer_state; for a daemon not found, it checks on disk
 * whether the daemon could be registered. kelvo_enable_installer registers the daemon when
 * possible and opens the login-items settings when the user still has to act. The helper calls
 * build an XPC request dictionary for sendMessage. sendMessage refuses unless the system is at
 * least version 13 and the daemon is enabled, then does one request/reply exchange and turns its
 * outcome into a kelvo_helper_result, with any text copied to the caller's buffer.
 */
#include "native/install_service.h"

#include "native/install_service_internal.hpp"

#include "host/system.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using host::services::AppService;
using host::services::ServiceStatus;

namespace kelvo_native {

void copy_text(std::string_view text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  // size - 1 leaves room for the terminator: with size 8 and a 20-byte text, 7 bytes are copied
  // and buffer[7] is NUL.
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);  // a long text is cut, even inside a character
  buffer[n] = '\0';
  buffer[size - 1] = '\0';
}

int serviceState(const AppService& service) {
  switch (service.status()) {
    case ServiceStatus::NotRegistered:
      return KELVO_INSTALLER_NOT_REGISTERED;
    case ServiceStatus::Enabled:
      return KELVO_INSTALLER_ENABLED;
    case ServiceStatus::RequiresApproval:
      return KELVO_INSTALLER_AWAITING_APPROVAL;
    case ServiceStatus::NotFound: {
      // Never registered: registrable when the bundle carries the daemon's property list and program.
      const fs::path contents = service.bundle() / "Contents";
      const fs::path plist = contents / "Library/LaunchDaemons" / DAEMON_PLIST;
      const fs::path program = contents / "Resources/KelvoTeskInstallerHelper";
      std::error_code ec;
      // One error_code serves both checks, and a failed check yields false; access tests this
      // process's own permissions on the file.
      const bool readable = fs::is_regular_file(plist, ec) && ::access(plist.c_str(), R_OK) == 0;
      const bool executable = fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
      return readable && executable ? KELVO_INSTALLER_NOT_REGISTERED : KELVO_INSTALLER_UNAVAILABLE;
    }
  }
  // Reached only for a status value outside the four handled cases.
  return KELVO_INSTALLER_UNAVAILABLE;
}

int sendMessage(const host::xpc::Dictionary& request, char* error, std::size_t size, std::chrono::milliseconds wait) {
  // These checks come before any connection, so an old system or a daemon that is not enabled
  // returns NOT_AVAILABLE without writing to the buffer.
  if (host::system_older_than(13) || serviceState(AppService::daemon(DAEMON_PLIST)) != KELVO_INSTALLER_ENABLED)
    return KELVO_HELPER_NOT_AVAILABLE;
  auto connection = host::xpc::Connection::connect_mach_service(HELPER_SERVICE, /*privileged=*/true);
  if (!connection) {
    copy_text("Kelvo Tesk could not connect to its installer service.", error, size);
    return KELVO_HELPER_NOT_AVAILABLE;
  }
  auto reply = connection->send_with_reply(request, wait);
  // The connection serves a single exchange and is cancelled as soon as the reply or its error is
  // in.
  connection->cancel();
  std::optional<std::string> failure;
  if (!reply) {
    failure = reply.error() == host::xpc::Connection::Error::TimedOut
                  ? "The Kelvo Tesk installer service timed out."
                  : "The Kelvo Tesk installer service stopped responding.";
  } else if (!host::xpc::get_bool(*reply, "ok")) {
    const std::string* text = host::xpc::get_string(*reply, "error");
    // A reply with ok false but no error string still produces a message.
    failure = text ? *text : "The installer service returned an unknown error.";
  }
  if (failure) {
    copy_text(*failure, error, size);
    return KELVO_HELPER_FAILED;
  }
  return KELVO_HELPER_SUCCEEDED;
}

}  // namespace kelvo_native

using namespace kelvo_native;

extern "C" int kelvo_installer_status(void) {
  if (host::system_older_than(13)) return KELVO_INSTALLER_SYSTEM_TOO_OLD;
  return serviceState(AppService::daemon(DAEMON_PLIST));
}

extern "C" int kelvo_enable_installer(char* error, size_t error_size) {
  if (host::system_older_than(13)) return KELVO_INSTALLER_SYSTEM_TOO_OLD;
  const AppService service = AppService::daemon(DAEMON_PLIST);
  int state = serviceState(service);
  if (state == KELVO_INSTALLER_NOT_REGISTERED) {
    auto registered = service.register_service();
    // The state is read again because the registration's result alone does not decide the outcome.
    state = serviceState(service);
    // A registration the system reports as failed while the daemon is then enabled or awaiting
    // approval is no failure: that is how a new daemon waits for the user.
    if (!registered && (state == KELVO_INSTALLER_UNAVAILABLE || state == KELVO_INSTALLER_NOT_REGISTERED)) {
      // An empty error text from the system is replaced by a generic one.
      copy_text(registered.error().empty() ? "Unknown installer error." : registered.error(), error, error_size);
      return KELVO_INSTALLER_REGISTRATION_FAILED;
    }
  }
  // Both states need the user to act; the caller receives the state itself, not a success code.
  if (state == KELVO_INSTALLER_NOT_REGISTERED || state == KELVO_INSTALLER_AWAITING_APPROVAL) AppService::open_system_settings_login_items();
  return state;
}

extern "C" int kelvo_helper_install(const char* product, const char* package, bool audio_unit, bool vst3,
                                    bool standalone, char* error, size_t error_size) {
  // A null product or package becomes an empty string instead of failing here.
  host::xpc::Dictionary request{{"operation", std::string("install")},
                                {"product", std::string(product ? product : "")},
                                {"package", std::string(package ? package : "")},
                                {"audioUnit", audio_unit},
                                {"vst3", vst3},
                                {"standalone", standalone}};
  return sendMessage(request, error, error_size);
}

extern "C" int kelvo_helper_uninstall(const char* product, int standalone, char* error, size_t error_size) {
  // Any nonzero standalone selects the standalone removal.
  host::xpc::Dictionary request{{"operation", std::string(standalone != 0 ? "uninstallStandalone" : "uninstall")},
                                {"product", std::string(product ? product : "")}};
  return sendMessage(request, error, error_size);
}
