/*
 * Verifies an installer package by holding it open, running the signature tool on its path and
 * judging the tool's report, the opened file and the application's own team together.
 */
#include "installer/package_check.hpp"

#include "host/codesign/codesign.hpp"
#include "host/flatpkg/verify.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"
#include "runtime/process.hpp"

#include <fcntl.h>

#include <optional>

namespace installer {

boost::asio::awaitable<std::expected<void, std::string>> verify_installer_package(std::filesystem::path package) {
  // Every failure, whatever its cause, yields this one refusal.
  const auto refused = std::unexpected(std::string(host::flatpkg::PACKAGE_NOT_VERIFIED));
  // The file judged is the one opened now; opening never waits (a FIFO in its place is refused).
  host::UniqueFd file(::open(package.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) co_return refused;
  auto checking = runtime::run_process(host::system_path("/usr/sbin/pkgutil"), {"--check-signature", package.string()},
                                       {.merge_error = true, .die_with_parent = true});
  auto report = co_await std::move(checking);
  // Fails only when the tool could not be run or awaited. A non-zero exit status is judged below.
  if (!report) co_return refused;
  std::optional<std::string> team;
  // When the application's own signing information is unavailable, no team is passed and the
  // verdict is left to installer_package_verified.
  if (auto own = host::codesign::own_signing_information()) team = own->team_identifier;
  if (!host::flatpkg::installer_package_verified(report->status, report->out, team, file.get())) co_return refused;
  co_return std::expected<void, std::string>{};
}

}  // namespace installer
