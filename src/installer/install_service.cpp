/*
 * Turns the native install-service calls into InstallServiceStatus values and expected results.
 * Native state codes pass through status_from_code, and native error text comes back in a
 * 1024-byte buffer. Status questions make no native call when the settings need no helper; they
 * answer NotRequired instead. Enabling holds the activity guard and registers only from
 * NotRegistered or RequiresApproval. Install and uninstall refuse strings with an embedded NUL
 * before handing C strings over.
 */
#include "installer/install_service.hpp"

#include "installer/update_activity.hpp"
#include "native/install_service.h"

#include "runtime/utf8.hpp"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t BUFFER_SIZE = 1024;

// Reads up to the first NUL, or the whole buffer if the native side left no terminator, and
// replaces invalid UTF-8 lossily.
std::string buffer_text(const std::array<char, BUFFER_SIZE>& buffer) {
  return runtime::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

}  // namespace

std::string_view InstallServiceStatus::name() const {
  switch (value) {
    case Enabled:
      return "enabled";
    case NotRegistered:
      return "notRegistered";
    case RequiresApproval:
      return "requiresApproval";
    case Unavailable:
      return "unavailable";
    case LegacyInstaller:
      return "legacyInstaller";
    case NotRequired:
      return "notRequired";
  }
  // Reached only for a value outside the listed enumerators, which is named like Unavailable.
  return "unavailable";
}

// Enabled, LegacyInstaller and NotRequired admit an install. The two registration states share one
// approval message.
std::expected<void, std::string> InstallServiceStatus::check_admission(InstallServiceStatus status) {
  switch (status.value) {
    case NotRegistered:
    case RequiresApproval:
      return std::unexpected("install_service_approval_required: Approve the Kelvo Tesk installer service before installing.");
    case Unavailable:
      return std::unexpected("install_service_unavailable: The Kelvo Tesk installer service is not available.");
    default:
      return {};
  }
}

void to_json(nlohmann::json& j, const InstallServiceStatus& status) { j = std::string(status.name()); }
void to_json(nlohmann::ordered_json& j, const InstallServiceStatus& status) { j = std::string(status.name()); }

namespace installer {

// Any unlisted code, such as 1, 2 or -1, maps to Unavailable.
InstallServiceStatus status_from_code(int code) {
  switch (code) {
    case 0:
      return InstallServiceStatus::Enabled;
    case 3:
      return InstallServiceStatus::NotRegistered;
    case 4:
      return InstallServiceStatus::RequiresApproval;
    case 5:
      return InstallServiceStatus::LegacyInstaller;
    default:
      return InstallServiceStatus::Unavailable;
  }
}

// Audio Unit always needs the helper, but VST3 needs it only without a custom folder. For example,
// VST3 alone with customVst3Enabled gives false.
bool settings_need_service(const app::TeskSettings& settings) {
  return settings.installAudioUnit || (settings.installVst3 && !settings.customVst3Enabled);
}

InstallServiceStatus installation_service_status(const app::TeskSettings& settings) {
  if (!settings_need_service(settings)) return InstallServiceStatus::NotRequired;
  return status_from_code(kelvo_installer_status());
}

InstallServiceStatus install_service_status() { return installation_service_status(app::load_settings()); }

std::expected<InstallServiceStatus, std::string> enable_install_service() {
  // If the guard cannot begin, its error is returned unchanged and nothing is queried.
  auto guard = updater::ACTIVITY->begin();
  if (!guard) return std::unexpected(guard.error());
  const InstallServiceStatus status = installation_service_status(app::load_settings());
  // Enabled, Unavailable, LegacyInstaller and NotRequired are answered as they are, with no
  // registration attempt.
  if (status != InstallServiceStatus::NotRegistered && status != InstallServiceStatus::RequiresApproval) return status;
  std::array<char, BUFFER_SIZE> buffer{};
  const int code = kelvo_enable_installer(buffer.data(), buffer.size());
  // Code 1 is a failure carrying text. Every other code is read as a state.
  if (code == 1) {
    std::string text = buffer_text(buffer);
    if (text.empty()) text = "The Kelvo Tesk installer service could not be registered.";
    return std::unexpected(text);
  }
  return status_from_code(code);
}

std::expected<void, std::string> helper_install(std::string_view product, std::string_view package, bool audio_unit,
                                                bool vst3) {
  // An embedded NUL would silently cut the C string short, so such input is refused.
  if (product.find('\0') != std::string_view::npos) return std::unexpected("The product name is invalid.");
  const std::string package_text = runtime::utf8_lossy(package);
  if (package_text.find('\0') != std::string::npos) return std::unexpected("The package path is invalid.");
  const std::string product_text(product);
  std::array<char, BUFFER_SIZE> buffer{};
  const int code = kelvo_helper_install(product_text.c_str(), package_text.c_str(), audio_unit, vst3,
                                        /*standalone=*/false, buffer.data(), buffer.size());
  if (code == 0) return {};
  // Code 2 answers with the same text as an unavailable status at admission.
  if (code == 2) {
    auto unavailable = InstallServiceStatus::check_admission(InstallServiceStatus::Unavailable);
    return std::unexpected(unavailable.error());
  }
  std::string text = buffer_text(buffer);
  if (text.empty()) text = "The Kelvo Tesk installer service failed.";
  return std::unexpected(text);
}

std::expected<HelperRemoval, std::string> helper_uninstall(std::string_view product) {
  if (product.find('\0') != std::string_view::npos) return std::unexpected("The product name is invalid.");
  const std::string product_text(product);
  std::array<char, BUFFER_SIZE> buffer{};
  const int code = kelvo_helper_uninstall(product_text.c_str(), 0, buffer.data(), buffer.size());
  if (code == 0) return HelperRemoval::Removed;
  // Code 2 is not an error here. Any other non-zero code returns the buffer text, which may be
  // empty.
  if (code == 2) return HelperRemoval::NotAvailable;
  return std::unexpected(buffer_text(buffer));
}

}  // namespace installer
