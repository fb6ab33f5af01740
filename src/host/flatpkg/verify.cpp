#include "host/flatpkg/verify.hpp"

#include "host/flatpkg/flatpkg.hpp"

namespace host::flatpkg {

bool installer_package_verified(int tool_status, std::string_view tool_report, const std::optional<std::string>& team,
                                int package_fd) {
  if (tool_status != 0 || tool_report.find("Developer ID Installer") == std::string_view::npos || !team ||
      team->empty()) {
    return false;
  }
  auto members = read_archive_descriptor(package_fd);
  if (!members) return false;
  auto signature = check_signature(*members);
  return signature.state == SignatureState::Signed && signature.content.team_identifier() == *team;
}

}  // namespace host::flatpkg
