// The self-updater: starts the update-framework bridge with the user's update settings, sends it a
// tick once a second on the main thread, answers its three callbacks (may the application restart
// now, a restart was abandoned, the update stage changed), keeps the stage and announces every
// change to the interface as "tesk-self-update". The decision whether a restart may happen belongs
// to the activity gate, `updater::ACTIVITY` (update_activity.hpp).
#pragma once

#include "catalog/settings.hpp"
#include "installer/app_handle.hpp"
#include "installer/update_activity.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view STATUS_EVENT = "tesk-self-update";
inline constexpr const char* SERVICE_UNAVAILABLE = "The Kelvo Tesk update service is not available in this build.";

// The stage of the self-update as the bridge reports it: 0 idle, 1 found, 2 downloading,
// 3 waiting, 4 restarting.
enum TeskUpdateStatus : std::uint8_t { Idle = 0, Found = 1, Downloading = 2, Waiting = 3, Restarting = 4 };

// The stage's text for the interface; a value beyond the known stages reads as "idle".
std::string_view status_name(std::uint8_t stage);

// The current stage, "idle" at start; changed only by atomic swaps.
extern std::atomic<std::uint8_t> STATUS;

// The application handle events go to: set once, by the first `start`; until then nothing is sent.
class AppSlot {
 public:
  // Stores `app` unless one is stored already.
  void set_once(const installer::AppHandle& app);
  std::optional<installer::AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<installer::AppHandle> app_;
};
extern AppSlot APP;

// Called once by the setup step, on the main thread: keeps the handle, starts the bridge with the
// settings (its result is ignored: without the framework self-update stays off and a later settings
// save tries again) and starts the tick loop as a task of the asynchronous run-time.
void start(const installer::AppHandle& app, const app::TeskSettings& settings);

// Hands the three update settings to the bridge again, with the callbacks; the bridge's status
// (0 configured). The start-up wires it as the process's re-initialiser, which every successful
// settings save calls.
std::int32_t reinitialise(bool check, bool download, bool install);

// Once per `interval`: posts one bridge tick to the main thread without waiting for it; ends when
// the post fails because the event loop has ended.
boost::asio::awaitable<void> tick_loop(installer::AppHandle app,
                                       std::chrono::milliseconds interval = std::chrono::seconds(1));

// The bridge's callbacks (main thread; no failure escapes them).
bool can_restart(bool claim) noexcept;
void cancel_restart() noexcept;
void report_status(std::int32_t stage) noexcept;

// The interface's busy report, for the activity gate.
void set_update_activity(bool busy);

// Starts a user-initiated check: the bridge's status, 0 when the check was started.
std::int32_t check_for_updates();

}  // namespace updater
