#include "installer/update_activity.hpp"

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->end_operation();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

OperationGuard::~OperationGuard() {
  if (gate_ != nullptr) gate_->end_operation();
}

UpdateActivity::UpdateActivity(Now now) : now_(std::move(now)), last_activity_(now_()) {}

std::expected<OperationGuard, std::string> UpdateActivity::begin() {
  std::lock_guard lock(mutex_);
  if (restart_claimed_) return std::unexpected(std::string(UPDATE_IN_PROGRESS));
  ++active_operations_;
  // The quiet time counts from the end of an operation, so its start stamps nothing.
  return OperationGuard(this);
}

void UpdateActivity::end_operation() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (active_operations_ > 0) --active_operations_;
  last_activity_ = now;
}

bool UpdateActivity::can_restart(bool claim) {
  // Read before locking: an activity stamped meanwhile by another thread counts as no distance.
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto quiet = now > last_activity_ ? std::chrono::duration_cast<std::chrono::seconds>(now - last_activity_)
                                          : std::chrono::seconds(0);
  const bool allowed =
      (claim || !restart_claimed_) && !frontend_busy_ && active_operations_ == 0 && quiet >= std::chrono::seconds(2);
  if (allowed && claim) restart_claimed_ = true;
  return allowed;
}

void UpdateActivity::cancel_restart() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  restart_claimed_ = false;
  last_activity_ = now;
}

void UpdateActivity::set_frontend_busy(bool busy) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  frontend_busy_ = busy;
  last_activity_ = now;
}

namespace updater {

UpdateActivity& LazyActivity::get() const {
  // Never destroyed: a guard may still be dropped by a detached thread (the self-removal's exit
  // thread) while the process runs its exit handlers.
  static UpdateActivity* const gate = new UpdateActivity;
  return *gate;
}

}  // namespace updater
