// The application shell: start-up, the state shared by every command and task, deep links, outside
// links and the folder chooser. The command table itself lives with the framework glue
// (commands.hpp).
#pragma once

#include "catalog/api.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

using json = nlohmann::ordered_json;

using runtime::AsyncMutex;
using runtime::awaitable;
using runtime::run_blocking;
using runtime::Runtime;

// Sends one event to every window of the application. A failed emission is ignored by the caller.
using Emit = std::function<void(std::string_view event, json payload)>;

inline constexpr std::string_view DEEP_LINK_RESULT_EVENT = "tesk-deep-link-result";

// The outcome of one deep link, as the interface receives it.
struct DeepLinkEvent {
  bool ok = false;
  std::string message;

  nlohmann::ordered_json to_json() const { return {{"ok", ok}, {"message", message}}; }
  bool operator==(const DeepLinkEvent&) const = default;
};

// The state every command and task shares; one per process, alive until it ends.
struct AppState {
  explicit AppState(api::TeskApi client) : web_service(std::move(client)) {}

  // The one client of the maker's web service.
  api::TeskApi web_service;
  // Held for a whole install or removal, so product operations run one at a time, in order.
  AsyncMutex install_lock;
  // Guards `deep_link_events` and `frontend_ready`; never held while an event is emitted.
  AsyncMutex deep_link_queue;
  std::vector<DeepLinkEvent> deep_link_events;
  std::atomic<bool> frontend_ready{false};
  // Links taken in and not yet delivered (in processing or queued): at most DEEP_LINK_MAX_WAITING.
  std::atomic<std::size_t> deep_links_waiting{0};
};

// ---- Deep links

// Deep links are bounded, so a flood of them keeps memory flat: a link longer than this is dropped
// at intake (never parsed), and at most DEEP_LINK_MAX_WAITING links wait at once (in processing or
// in the queue); one delivery (a launch, a second launch, a notification) gives at most that many.
// The rest are dropped, each drop with a log line on standard error.
inline constexpr std::size_t DEEP_LINK_MAX_LENGTH = 4096;
inline constexpr std::size_t DEEP_LINK_MAX_WAITING = 100;

// The links of the application's scheme among a launch's arguments, in argument order; an argument
// longer than DEEP_LINK_MAX_LENGTH is dropped unread.
std::vector<std::string> deep_links_from_arguments(const std::vector<std::string>& args);

// The links of a live deep-link notification: the JSON text of an array of URLs, each in the URL
// parser's writing; nothing when the text does not decode as such an array, or is longer than
// DEEP_LINK_MAX_WAITING links of the longest length. Links longer than DEEP_LINK_MAX_LENGTH are
// dropped. No scheme is checked here (processing does that).
std::optional<std::vector<std::string>> deep_links_from_notification(std::string_view payload);

// The links of one delivery that may be dispatched: the first ones, each while fewer than
// DEEP_LINK_MAX_WAITING links wait; each taken link holds a place until its outcome is delivered.
std::vector<std::string> admit_deep_links(AppState& state, std::vector<std::string> links);

// Checks one link under the activity gate: the result message, or the error text.
awaitable<std::expected<std::string, std::string>> process_deep_link(AppState& state,
                                                                     std::string link);

// Body of the command "handle_deep_link": the link's result, without queueing or emitting it.
awaitable<std::expected<std::string, std::string>> handle_deep_link(AppState& state,
                                                                    std::string url);

// Processes one link and delivers its outcome: emitted at once when the interface is ready,
// queued until it is otherwise.
awaitable<void> dispatch_deep_link(Emit emit, AppState& state, std::string link);

// Body of the command "mark_frontend_ready": from now on outcomes are emitted at once; the queued
// ones are emitted now, oldest first.
awaitable<void> mark_frontend_ready(Emit emit, AppState& state);

// ---- Outside links and folders

// The maker's web domain: the only site (with its subdomains) whose links are opened.
inline constexpr std::string_view MAKER_WEB_DOMAIN = "kelvoaudio.com";

// Opens an https link of the maker's site in the user's browser with /usr/bin/open.
std::expected<void, std::string> open_external(std::string_view link);

// Shows the system's folder dialog through /usr/bin/osascript: the chosen folder, or nothing when
// the user chose none.
std::expected<std::optional<std::string>, std::string> choose_directory();

// ---- Start-up

// Starts the application; never returns.
[[noreturn]] void run();

}  // namespace app

// Entry of the application library: calls app::run.
[[noreturn]] void run();
