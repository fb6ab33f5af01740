// Whether an installer package is the maker's: the one check the privileged helper and the custom
// VST3 route both apply before a package is installed or expanded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::flatpkg {

inline constexpr const char* PACKAGE_NOT_VERIFIED =
    "The installer package could not be verified as a Kelvo Audio package.";

// True when the signature tool ("pkgutil --check-signature") accepted the package (`tool_status` 0)
// and reported a "Developer ID Installer" certificate, `team` is known and not empty, and the
// package's own signature, read from `package_fd` (the file that will be used), was made by a leaf
// certificate whose team identifier is exactly `team`. The tool's report names certificates only by
// their common names, which a certificate of any team may end in "(TEAM)"; so the leaf is read here.
bool installer_package_verified(int tool_status, std::string_view tool_report, const std::optional<std::string>& team,
                                int package_fd);

}  // namespace host::flatpkg
