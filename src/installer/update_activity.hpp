// The activity gate: decides when the self-updater may restart the application. Every
// state-changing command holds an OperationGuard for its whole run; the interface reports whether
// the user is busy; the self-updater claims a restart only when no guard is held, the interface is
// idle and two whole seconds have passed since the last activity. While a restart is claimed no
// new guard is handed out.
//
// This is a leaf library (kelvo_activity) so that the catalogue's commands can hold a guard
// without depending on the rest of the installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

class UpdateActivity;

// A live operation. Not copyable; moving hands the operation on; destruction ends it.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

 private:
  friend class UpdateActivity;
  explicit OperationGuard(UpdateActivity* gate) : gate_(gate) {}
  UpdateActivity* gate_;
};

class UpdateActivity {
 public:
  // A monotonic clock that does not advance while the computer sleeps.
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // The refusal of begin() while a restart is claimed; the code before the colon lets the
  // interface recognise it.
  static constexpr const char* UPDATE_IN_PROGRESS =
      "tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.";

  // `now` lets tests drive the clock; the process-wide gate uses Clock::now.
  explicit UpdateActivity(Now now = [] { return Clock::now(); });

  // One more live operation; the refusal text while a restart is claimed.
  std::expected<OperationGuard, std::string> begin();
  // True when a restart may happen now; with `claim`, a true answer also claims it.
  bool can_restart(bool claim);
  // Returns to the open state and restarts the quiet time.
  void cancel_restart();
  // The interface's busy report; restarts the quiet time whether or not the value changed.
  void set_frontend_busy(bool busy);

 private:
  friend class OperationGuard;
  void end_operation();

  Now now_;
  std::mutex mutex_;
  Clock::time_point last_activity_;
  std::uint64_t active_operations_ = 0;
  bool frontend_busy_ = true;
  bool restart_claimed_ = false;
};

namespace updater {

// The process-wide gate, created on first use: `updater::ACTIVITY->begin()`.
struct LazyActivity {
  UpdateActivity& get() const;
  UpdateActivity* operator->() const { return &get(); }
};
inline constexpr LazyActivity ACTIVITY{};

}  // namespace updater
