// ServiceManagement on the host: launch-daemon registration (SMAppService) kept in a registry under
// the host root that the supervisor (kelvo-launchd) writes on the callers' requests, with the states
// the system reports and the approval a person gives in Login Items.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

  // Registers the daemon, through launchd, which records the bundle and the team of the calling
  // program's verified signature. A new registration waits for the user's approval, and, as on the
  // maker's platform, the call then reports "Operation not permitted" although the daemon is
  // registered. A registration made again by the same bundle and team keeps its approval.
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

// The registry. It is launchd's (kelvo-launchd's): only launchd writes it, on the requests below,
// which it takes over its own mach service (REGISTRY_SERVICE) from callers it judges as the kernel
// names them. Anyone may read it.
struct Registration {
  std::string plist_name;
  std::filesystem::path bundle;
  // The team of the signature of the program that registered the daemon, as launchd verified it:
  // launchd starts the daemon only when its program is signed by this team.
  std::string team;
  bool registered = false;
  bool approved = false;
};
inline constexpr const char* REGISTRY_SERVICE = "com.apple.backgroundtaskmanagement";
std::filesystem::path registry_folder();
std::vector<Registration> registrations();
std::optional<Registration> registration(const std::string& plist_name);
// Approves (or withdraws approval of) a registered daemon, as a person does in Login Items: a request
// to launchd, which grants it to an administrator only (see kelvo-launchd).
std::expected<void, std::string> set_approved(const std::string& plist_name, bool approved);
// How often Login Items was opened.
int login_items_openings();
// Where the host keeps its Login Items window (kelvo-login-items), a fixed system path.
inline constexpr const char* LOGIN_ITEMS_PROGRAM =
    "/System/Applications/System Settings.app/Contents/MacOS/kelvo-login-items";

// The bundle a program belongs to: the nearest ".app" folder above it, else its folder.
std::filesystem::path bundle_of(const std::filesystem::path& program);
// A launch daemon's property-list name as the registry keys it: a plain file name ending ".plist".
bool valid_plist_name(std::string_view name);
// Where a bundle keeps the property list of its daemon `plist_name`, relative to the bundle.
std::string daemon_plist_in_bundle(const std::string& plist_name);

// launchd's own side of the registry. The records are read only when they are launchd's: the
// registry folder, reached from the host root through no link, and each record owned by this
// process's user and writable by no one else. Anything else is no registration.
std::vector<Registration> own_registrations();
std::optional<Registration> own_registration(const std::string& plist_name);
// Makes the registry folder launchd's own when it is not (a folder someone else could write is moved
// aside, never read, and `moved_aside` names where it went); false when that cannot be done.
bool claim_registry(std::string* moved_aside = nullptr);
std::expected<void, std::string> write_registration(const Registration& registration);

// What launchd needs from a daemon's property list, read from its bytes.
struct DaemonDescription {
  std::string label;
  std::string program;  // BundleProgram: a path relative to the bundle
  std::vector<std::string> mach_services;
};
std::expected<DaemonDescription, std::string> describe_daemon(std::string_view plist_bytes);

}  // namespace host::services
