// The scripted update framework (see update_double.h).
#include "update_double.h"

#include "host/update/kelvo_update.h"

#include <unistd.h>

#include <atomic>

// A block starts with one reference, the one hand_over holds; at zero it is deleted and
// live_blocks goes down.
struct kelvo_update_block {
  int references = 1;
};
// -1 marks a setting never set; the setters store a bool, so a set value reads as 0 or 1.
struct kelvo_update_updater {
  int automatically_checks = -1;
  int automatically_downloads = -1;
};
struct kelvo_update_controller {
  kelvo_update_updater updater;
  const kelvo_update_delegate* delegate = nullptr;
};

namespace {

// One controller for the process: each successful create overwrites it and returns the same
// address, so an earlier pointer sees the fresh fields.
kelvo_update_controller the_controller;
// Every scripted callback goes through this pointer; while it is null they do nothing and the bool
// ones answer false.
const kelvo_update_delegate* delegate = nullptr;
bool fail_controller = false;
bool fail_start = false;
int controllers = 0;
int start_calls = 0;
int background_checks = 0;
int user_checks = 0;
// Atomic, so block invocations and releases can be counted from any thread; the plain counters
// above have no synchronisation.
std::atomic<int> invocations{0};
std::atomic<int> live_blocks{0};
std::atomic<long> last_invoking_thread{0};

// The framework hands its delegate a block and lets its own reference go once the callback has
// answered: a delegate that keeps the block must retain it.
template <class Callback>
bool hand_over(Callback callback) {
  // A delegate that ignores the block: references 1, release brings it to 0, it is deleted and
  // live_blocks returns to its prior value. One that retains it: 2, then 1 after this release, so
  // the block and the raised live_blocks remain until the delegate releases it.
  auto* block = new kelvo_update_block;
  ++live_blocks;
  // A null delegate or callback answers false without a call, yet the block is still made and
  // released.
  const bool answer = delegate && callback && callback(delegate->self, block);
  kelvo_update_block_release(block);
  return answer;
}

}  // namespace

extern "C" {

void kelvo_update_block_retain(kelvo_update_block* block) { ++block->references; }
void kelvo_update_block_release(kelvo_update_block* block) {
  if (--block->references == 0) {
    delete block;
    --live_blocks;
  }
}
// Only counts and records the kernel thread id; it releases nothing, so the caller keeps its
// reference.
void kelvo_update_block_invoke(kelvo_update_block*) {
  ++invocations;
  last_invoking_thread = static_cast<long>(gettid());
}

// A failing create returns null and touches no counter or delegate; a success records the delegate
// and resets the controller, so settings read as -1 again.
kelvo_update_controller* kelvo_update_standard_controller_create(bool, const kelvo_update_delegate* updater_delegate,
                                                                const void*) {
  if (fail_controller) return nullptr;
  ++controllers;
  delegate = updater_delegate;
  the_controller = kelvo_update_controller{};
  the_controller.delegate = updater_delegate;
  return &the_controller;
}
kelvo_update_updater* kelvo_update_controller_updater(kelvo_update_controller* controller) {
  return &controller->updater;
}
void kelvo_update_controller_check_for_updates(kelvo_update_controller*) { ++user_checks; }
void kelvo_update_updater_set_automatically_checks(kelvo_update_updater* updater, bool on) {
  updater->automatically_checks = on;
}
void kelvo_update_updater_set_automatically_downloads(kelvo_update_updater* updater, bool on) {
  updater->automatically_downloads = on;
}
// The error buffer is never written, so a failure returns false with no message.
bool kelvo_update_updater_start(kelvo_update_updater*, char*, size_t) {
  ++start_calls;
  return !fail_start;
}
void kelvo_update_updater_check_in_background(kelvo_update_updater*) { ++background_checks; }

// live_blocks is not reset, so blocks a delegate still retains from before keep counting.
void kelvo_update_double_reset(void) {
  the_controller = kelvo_update_controller{};
  delegate = nullptr;
  fail_controller = fail_start = false;
  controllers = start_calls = background_checks = user_checks = 0;
  invocations = 0;
  last_invoking_thread = 0;
}
void kelvo_update_double_fail_controller(bool fail) { fail_controller = fail; }
void kelvo_update_double_fail_start(bool fail) { fail_start = fail; }
int kelvo_update_double_controllers(void) { return controllers; }
int kelvo_update_double_start_calls(void) { return start_calls; }
int kelvo_update_double_background_checks(void) { return background_checks; }
int kelvo_update_double_user_checks(void) { return user_checks; }
int kelvo_update_double_automatically_checks(void) { return the_controller.updater.automatically_checks; }
int kelvo_update_double_automatically_downloads(void) { return the_controller.updater.automatically_downloads; }

// The int is passed on as the framework's check kind; the updater test passes 1 for a background
// check.
bool kelvo_update_double_may_perform_check(int kind) {
  return delegate && delegate->may_perform_check &&
         delegate->may_perform_check(delegate->self, static_cast<kelvo_update_check_kind>(kind));
}
void kelvo_update_double_found_valid_update(void) {
  if (delegate && delegate->did_find_valid_update) delegate->did_find_valid_update(delegate->self, "2.0.0");
}
void kelvo_update_double_will_download(void) {
  if (delegate && delegate->will_download_update) delegate->will_download_update(delegate->self);
}
bool kelvo_update_double_will_install_on_quit(void) {
  return hand_over(delegate ? delegate->will_install_update_on_quit : nullptr);
}
bool kelvo_update_double_should_postpone_relaunch(void) {
  return hand_over(delegate ? delegate->should_postpone_relaunch : nullptr);
}
void kelvo_update_double_will_relaunch(void) {
  if (delegate && delegate->will_relaunch) delegate->will_relaunch(delegate->self);
}
void kelvo_update_double_abort(void) {
  if (delegate && delegate->did_abort_with_error) delegate->did_abort_with_error(delegate->self, "The update failed.");
}
void kelvo_update_double_finish_cycle(void) {
  if (delegate && delegate->did_finish_update_cycle) delegate->did_finish_update_cycle(delegate->self);
}
int kelvo_update_double_invocations(void) { return invocations; }
int kelvo_update_double_live_blocks(void) { return live_blocks; }
long kelvo_update_double_last_invoking_thread(void) { return last_invoking_thread; }

}  // extern "C"
