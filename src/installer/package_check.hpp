// The custom VST3 route's check of an installer package before it is expanded: the same check the
// privileged helper applies before it installs one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace installer {

// Succeeds when the package at `package` passes the signature tool ("/usr/sbin/pkgutil
// --check-signature"), the tool reports a "Developer ID Installer" certificate, and the package's
// signature was made by a leaf certificate of the application's own team; otherwise fails with
// "The installer package could not be verified as a Kelvo Audio package.".
boost::asio::awaitable<std::expected<void, std::string>> verify_installer_package(std::filesystem::path package);

}  // namespace installer
