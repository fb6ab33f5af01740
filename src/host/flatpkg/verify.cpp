#include "host/flatpkg/verify.hpp"

#include "host/flatpkg/flatpkg.hpp"

namespace host::flatpkg {

bool installer_package_verified(int tool_status, std::string_view tool_report, const std::optional<std::string>& team,
                                int package_fd) {
  if (tool_status != 0 || tool_report.find("Developer ID Installer") == std::string_view::npos || !team ||
      team->empty()) {
    return false;
  }
  // The members are not hashed again: the tool has just checked them against this signature, and the
  // file is one nobody else can change (the helper's private copy, the application's read-only image).
  auto file = PackageFile::from_descriptor(package_fd);
  if (!file) return false;
  auto content = signature_content(*file);
  return content && content->team_identifier() == *team;
}

}  // namespace host::flatpkg
