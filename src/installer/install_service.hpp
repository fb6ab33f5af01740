// The install service (the privileged helper's launch daemon) as the application sees it, and the
// helper calls of the install and uninstall pipelines. Every question goes to the system again; the
// application keeps no state about the service.
#pragma once

#include "catalog/settings.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

struct InstallServiceStatus {
  enum Value { Enabled, NotRegistered, RequiresApproval, Unavailable, LegacyInstaller, NotRequired };
  Value value = Unavailable;

  InstallServiceStatus() = default;
  constexpr InstallServiceStatus(Value v) : value(v) {}  // NOLINT: a status is its value
  bool operator==(const InstallServiceStatus&) const = default;

  // "enabled", "notRegistered", ...
  std::string_view name() const;
  // Whether an install may go ahead in this state; the error string says why not.
  static std::expected<void, std::string> check_admission(InstallServiceStatus status);
};

void to_json(nlohmann::json& j, const InstallServiceStatus& status);
void to_json(nlohmann::ordered_json& j, const InstallServiceStatus& status);

namespace installer {

// A native state code as the interface sees it: 0 enabled, 3 not registered, 4 awaiting approval,
// 5 older system; anything else unavailable.
InstallServiceStatus status_from_code(int code);

// Whether the settings choose a format that needs the helper.
bool settings_need_service(const app::TeskSettings& settings);

InstallServiceStatus installation_service_status(const app::TeskSettings& settings);
// Body of "install_service_status": never fails, takes no activity guard.
InstallServiceStatus install_service_status();
// Body of "enable_install_service": registers the daemon when it is not registered and opens Login
// Items where the user approves it.
std::expected<InstallServiceStatus, std::string> enable_install_service();

std::expected<void, std::string> helper_install(std::string_view product, std::string_view package, bool audio_unit,
                                                bool vst3);

enum class HelperRemoval { Removed, NotAvailable };
std::expected<HelperRemoval, std::string> helper_uninstall(std::string_view product);

}  // namespace installer
