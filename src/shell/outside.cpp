// Opening links of the maker's site in the user's browser, and the system's folder dialog.
#include "host/system.hpp"
#include "installer/update_activity.hpp"
#include "runtime/process.hpp"
#include "runtime/utf8.hpp"
#include "shell/shell.hpp"
#include "shell/url/url.hpp"

namespace app {
namespace {

// The script prints the chosen folder as a POSIX path; cancelling the dialog makes the script
// fail, which choose_directory reads as no choice.
constexpr std::string_view CHOOSE_FOLDER_SCRIPT =
    R"(POSIX path of (choose folder with prompt "Choose a Kelvo Audio folder"))";

bool on_maker_site(const url::Url& link) {
  if (link.scheme() != "https" || !link.has_host()) return false;
  const std::string host = link.hostname();
  if (host == MAKER_WEB_DOMAIN) return true;
  // The leading dot means only whole subdomains match: a "shop." label in front passes, a host
  // merely ending in the same letters does not, and the size test refuses a host that is only the
  // dot and the domain.
  const std::string suffix = "." + std::string(MAKER_WEB_DOMAIN);
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

std::expected<void, std::string> open_external(std::string_view link) {
  // White space around the link is trimmed first; anything not https or off the site is refused
  // before a process starts.
  auto parsed = url::parse(url::trim_white_space(link));
  if (!parsed) return std::unexpected("This link is invalid.");
  if (!on_maker_site(*parsed)) {
    return std::unexpected("Kelvo Tesk only opens verified Kelvo Audio links.");
  }
  auto outcome =
      runtime::run_process_sync(host::system_path("/usr/bin/open"), {parsed->href()}, {.capture = false});
  if (!outcome) return std::unexpected("Could not open the link: " + outcome.error());
  if (!outcome->success()) return std::unexpected("Could not open the link.");
  return {};
}

std::expected<std::optional<std::string>, std::string> choose_directory() {
  // The dialog only runs while this guard is held; when begin refuses, its error is returned and
  // no dialog appears.
  auto guard = updater::ACTIVITY->begin();
  if (!guard) return std::unexpected(guard.error());
  auto outcome = runtime::run_process_sync(host::system_path("/usr/bin/osascript"),
                                          {"-e", std::string(CHOOSE_FOLDER_SCRIPT)});
  if (!outcome) return std::unexpected("Could not open the folder chooser: " + outcome.error());
  // A cancelled dialog or a failed script is no error: nothing was chosen.
  if (!outcome->success()) return std::nullopt;
  const std::string text = runtime::utf8_lossy(outcome->out);
  // Trimming drops the newline that ends the script's output.
  const std::string_view path = url::trim_white_space(text);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace app
