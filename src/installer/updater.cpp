/*
 * Implements the self-updater's back end. start keeps the application handle, starts the bridge
 * with the three update settings and spawns a loop that posts one bridge tick per interval to the
 * main thread. The bridge calls back through can_restart, cancel_restart and report_status. The
 * first leaves the decision to the activity gate; the other two swap STATUS atomically and
 * announce a stage only when the swap changed it. The callbacks catch exceptions so that none
 * reaches the bridge.
 */
#include "installer/updater.hpp"

#include "native/updater.h"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace updater {

std::atomic<std::uint8_t> STATUS{Idle};
AppSlot APP;

namespace {

// Announces a stage to the interface once the application handle is known.
void announce(std::uint8_t stage) {
  auto app = APP.get();
  if (!app || !app->emit) return;
  try {
    app->emit(STATUS_EVENT, std::string(status_name(stage)));
  } catch (...) {
    // A failed emission is ignored: the interface reads the stage again when it starts.
  }
}

std::int32_t initialise(bool check, bool download, bool install) {
  return kelvo_updater_initialise(check, download, install, can_restart, cancel_restart, report_status);
}

}  // namespace

std::string_view status_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 5> names = {"idle", "found", "downloading", "waiting",
                                                            "restarting"};
  // A stage beyond the table, such as 7, falls back to names[Idle], which is "idle"; 4 gives
  // "restarting".
  return stage < names.size() ? names[stage] : names[Idle];
}

void AppSlot::set_once(const installer::AppHandle& app) {
  std::lock_guard lock(mutex_);
  // Only the first handle is kept; later start calls leave it as it is.
  if (!app_) app_ = app;
}

std::optional<installer::AppHandle> AppSlot::get() const {
  std::lock_guard lock(mutex_);
  return app_;
}

std::int32_t reinitialise(bool check, bool download, bool install) { return initialise(check, download, install); }

void start(const installer::AppHandle& app, const app::TeskSettings& settings) {
  APP.set_once(app);
  (void)initialise(settings.checkTeskUpdatesAutomatically, settings.downloadTeskUpdatesAutomatically,
                   settings.installTeskUpdatesAutomatically);
  runtime::Runtime::get().spawn(tick_loop(app));
}

boost::asio::awaitable<void> tick_loop(installer::AppHandle app, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The tick's return code is discarded; a false result from post_to_main ends the coroutine,
    // and with it the loop.
    if (!app.post_to_main([] { (void)kelvo_updater_tick(); })) co_return;
  }
}

bool can_restart(bool claim) noexcept {
  try {
    return ACTIVITY->can_restart(claim);
  } catch (...) {
    // A refusal keeps the installation pending in the bridge, which asks again on a later tick.
    return false;
  }
}

void cancel_restart() noexcept {
  try {
    ACTIVITY->cancel_restart();
  } catch (...) {
    // The gate does not fail; nothing may escape into the bridge all the same.
  }
  // exchange returns the previous stage, so a status that was already idle is not announced again.
  if (STATUS.exchange(Idle) != Idle) announce(Idle);
}

void report_status(std::int32_t stage) noexcept {
  if (stage < Idle || stage > Restarting) return;
  const auto value = static_cast<std::uint8_t>(stage);
  if (STATUS.exchange(value) != value) announce(value);
}

void set_update_activity(bool busy) { ACTIVITY->set_frontend_busy(busy); }

std::int32_t check_for_updates() { return kelvo_updater_check(); }

}  // namespace updater
