#include "installer/lifecycle.hpp"

#include "catalog/text.hpp"
#include "installer/update_activity.hpp"
#include "native/trash.h"
#include "runtime/utf8.hpp"

#include <array>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace lifecycle {
namespace {

constexpr const char* NOT_IN_BUNDLE =
    "Kelvo Tesk must be opened from its application bundle before it can be uninstalled.";
constexpr const char* INVALID_PATH = "The Kelvo Tesk application path is invalid.";
constexpr const char* NOT_MOVED = "Kelvo Tesk could not be moved to the Bin.";

// Sleeps, asks for the exit, and only then lets the guard go: no restart can be claimed between
// the move and the exit request.
void exit_later(installer::AppHandle app, OperationGuard guard) {
  std::this_thread::sleep_for(EXIT_DELAY);
  app.exit(0);
  (void)guard;
}

}  // namespace

std::optional<fs::path> enclosing_bundle(const fs::path& executable) {
  for (fs::path candidate = executable;; candidate = candidate.parent_path()) {
    if (candidate.extension() == ".app") return candidate;
    if (candidate == candidate.parent_path() || candidate.empty()) return std::nullopt;
  }
}

std::expected<void, std::string> uninstall_tesk(const installer::AppHandle& app) {
  auto guard = updater::ACTIVITY->begin();
  if (!guard) return std::unexpected(guard.error());

  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("Kelvo Tesk could not locate its application: " + ec.message());
  const auto bundle = enclosing_bundle(executable);
  if (!bundle) return std::unexpected(NOT_IN_BUNDLE);
  const std::string path = runtime::utf8_lossy(bundle->native());
  if (path.find('\0') != std::string::npos) return std::unexpected(INVALID_PATH);

  std::array<char, 1024> error{};
  if (kelvo_trash_application(path.c_str(), error.data(), error.size()) != 0) {
    const std::string message(text::trim_unicode(runtime::utf8_lossy(std::string(error.data()))));
    return std::unexpected(message.empty() ? NOT_MOVED : message);
  }

  try {
    std::thread(exit_later, app, std::move(*guard)).detach();
  } catch (const std::system_error&) {
    // The bundle is already in the Bin: quit at once rather than run on without it.
    app.exit(0);
  }
  return {};
}

}  // namespace lifecycle
