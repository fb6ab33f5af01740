// ServiceManagement on the host: launch-daemon registration (SMAppService) kept in a registry under
// the host root, with the states the system reports, the approval a person gives in Login Items,
// and the launchd records the supervisor (kelvo-launchd) serves.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host::services {

// The running program's bundle: the nearest ".app" folder above the executable, else its folder.
std::filesystem::path main_bundle();

enum class ServiceStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

// One launch daemon of a bundle, named by its property list in Contents/Library/LaunchDaemons.
class AppService {
 public:
  static AppService daemon(std::string plist_name);  // of the main bundle
  static AppService daemon(std::string plist_name, std::filesystem::path bundle);

  // As the system reports it: a daemon that was never registered reads as NotFound (as it often
  // does on the maker's platform); one that was registered and then unregistered as NotRegistered.
  ServiceStatus status() const;

  // Registers the daemon. A new registration waits for the user's approval, and, as on the maker's
  // platform, the call then reports "Operation not permitted" although the daemon is registered.
  std::expected<void, std::string> register_service() const;
  std::expected<void, std::string> unregister_service() const;

  // Opens System Settings at Login Items: the host's Login Items window (LOGIN_ITEMS_PROGRAM under
  // the host root), when the host has one. The host records each opening (see
  // login_items_openings).
  static void open_system_settings_login_items();

  const std::string& plist_name() const { return plist_name_; }
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  AppService(std::string plist_name, std::filesystem::path bundle)
      : plist_name_(std::move(plist_name)), bundle_(std::move(bundle)) {}
  std::string plist_name_;
  std::filesystem::path bundle_;
};

// The registry, for the supervisor and the Login Items stand-in.
struct Registration {
  std::string plist_name;
  std::filesystem::path bundle;
  bool registered = false;
  bool approved = false;
};
std::filesystem::path registry_folder();
std::vector<Registration> registrations();
std::optional<Registration> registration(const std::string& plist_name);
// Approves (or withdraws approval of) a registered daemon, as a person does in Login Items.
std::expected<void, std::string> set_approved(const std::string& plist_name, bool approved);
// How often Login Items was opened.
int login_items_openings();
// Where the host keeps its Login Items window (kelvo-login-items), a fixed system path.
inline constexpr const char* LOGIN_ITEMS_PROGRAM =
    "/System/Applications/System Settings.app/Contents/MacOS/kelvo-login-items";

// What launchd needs from a daemon's property list.
struct DaemonDescription {
  std::string label;
  std::filesystem::path program;  // absolute
  std::vector<std::string> mach_services;
};
std::expected<DaemonDescription, std::string> describe_daemon(const Registration& registration);

}  // namespace host::services
