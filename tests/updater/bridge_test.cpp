// The update bridge against the scripted framework in this test bundle's Frameworks folder. The
// back end's side is played by a gate with a driven clock and a record of the reported stages; the
// bridge's uptime clock is driven alongside, so no test waits for real time to pass.
#include "double_support.hpp"

#include "installer/update_activity.hpp"
#include "native/updater.h"
#include "native/updater_internal.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using update_double::script;

constexpr int BACKGROUND = 1;
constexpr int USER_INITIATED = 0;

// The back end the callbacks reach: plain functions, so the state is the test's static.
struct Backend {
  // One driven clock for the gate and, in seconds, for the bridge's uptime.
  UpdateActivity::Clock::time_point now{std::chrono::hours(1)};
  UpdateActivity gate{[this] { return now; }};
  std::vector<int> reported;
  int cancels = 0;

  double uptime() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
  void advance(std::chrono::milliseconds by) { now += by; }
};
Backend* backend = nullptr;

bool can_restart(bool claim) { return backend->gate.can_restart(claim); }
void cancel_restart() {
  ++backend->cancels;
  backend->gate.cancel_restart();
}
void report_status(int32_t stage) { backend->reported.push_back(stage); }

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    backend = &state_;
    kelvo_native::set_uptime_source([] { return backend->uptime(); });
    kelvo_native::forget_update_controller();
    script().reset();
  }
  void TearDown() override {
    kelvo_native::forget_update_controller();
    kelvo_native::set_uptime_source({});
    EXPECT_EQ(script().live_blocks(), 0) << "a block was kept after the delegate went";
    backend = nullptr;
  }

  static int32_t initialise(bool check, bool download, bool install) {
    return kelvo_updater_initialise(check, download, install, can_restart, cancel_restart, report_status);
  }
  // The interface idle and everything quiet for long enough: the gate allows a restart.
  void quiet_gate() {
    state_.gate.set_frontend_busy(false);
    state_.advance(10s);
  }
  // A scheduled background check that finds, downloads and hands over an automatic installation.
  void automatic_update_handed_over() {
    ASSERT_TRUE(script().may_perform_check(BACKGROUND));
    script().found_valid_update();
    script().will_download();
    ASSERT_TRUE(script().will_install_on_quit());
    script().finish_cycle();
  }
  // Lets `wait` pass, ticks once and answers how many blocks have been invoked so far.
  int tick_after(std::chrono::milliseconds wait) {
    state_.advance(wait);
    kelvo_updater_tick();
    return script().invocations();
  }
  // Whether the gate refuses new operations (an admitted probe's guard restarts the quiet time).
  bool gate_claimed() {
    auto guard = state_.gate.begin();
    return !guard.has_value();
  }

  Backend state_;
};

TEST_F(Bridge, TheFirstStartRequestsABackgroundCheckOnlyWhenChecksAreOn) {
  EXPECT_EQ(initialise(false, true, true), KELVO_UPDATER_OK);
  EXPECT_EQ(script().start_calls(), 1);
  EXPECT_EQ(script().background_checks(), 0);
  EXPECT_EQ(script().automatically_checks(), 0);

  // Turning checks on later changes the flag only: the updater is not started again, and no check
  // is requested now.
  EXPECT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  EXPECT_EQ(script().start_calls(), 1);
  EXPECT_EQ(script().background_checks(), 0);
  EXPECT_EQ(script().automatically_checks(), 1);
  EXPECT_EQ(script().controllers(), 1);
}

TEST_F(Bridge, ABackgroundCheckIsRequestedRightAfterAFirstStartWithChecksOn) {
  EXPECT_EQ(initialise(true, false, false), KELVO_UPDATER_OK);
  EXPECT_EQ(script().background_checks(), 1);
  EXPECT_EQ(initialise(true, false, false), KELVO_UPDATER_OK);
  EXPECT_EQ(script().background_checks(), 1);
}

TEST_F(Bridge, AutomaticDownloadsNeedChecksAndEitherDownloadsOrInstalls) {
  struct Case {
    bool check, download, install;
    int checks, downloads;
  };
  const Case cases[] = {
      {true, true, true, 1, 1},   {true, true, false, 1, 1},  {true, false, true, 1, 1},
      {true, false, false, 1, 0}, {false, true, true, 0, 0},  {false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initialise(c.check, c.download, c.install), KELVO_UPDATER_OK);
    EXPECT_EQ(script().automatically_checks(), c.checks) << c.check << c.download << c.install;
    EXPECT_EQ(script().automatically_downloads(), c.downloads) << c.check << c.download << c.install;
  }
}

TEST_F(Bridge, AnUpdaterThatDoesNotStartIsConfiguredAndStartedAgainNextTime) {
  script().fail_start(true);
  EXPECT_EQ(initialise(true, true, true), KELVO_UPDATER_START_FAILED);
  EXPECT_EQ(script().automatically_checks(), 1);  // the flags were set before the start
  EXPECT_EQ(script().background_checks(), 0);
  // The callbacks were stored too: the delegate reports through them.
  ASSERT_TRUE(script().may_perform_check(BACKGROUND));
  script().found_valid_update();
  EXPECT_EQ(state_.reported, std::vector<int>({1}));

  EXPECT_EQ(initialise(true, true, true), KELVO_UPDATER_START_FAILED);
  EXPECT_EQ(script().start_calls(), 2);
  script().fail_start(false);
  EXPECT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  EXPECT_EQ(script().start_calls(), 3);
  EXPECT_EQ(script().background_checks(), 1);
  EXPECT_EQ(script().controllers(), 1);
}

TEST_F(Bridge, AControllerThatCannotBeMadeIsTriedAgainOnEveryCall) {
  script().fail_controller(true);
  EXPECT_EQ(initialise(true, true, true), KELVO_UPDATER_UNAVAILABLE);
  EXPECT_EQ(kelvo_updater_check(), KELVO_UPDATER_UNAVAILABLE);
  EXPECT_EQ(kelvo_updater_tick(), 0);
  EXPECT_EQ(script().start_calls(), 0);
  EXPECT_EQ(script().user_checks(), 0);
  script().fail_controller(false);
  EXPECT_EQ(kelvo_updater_check(), KELVO_UPDATER_OK);
  EXPECT_EQ(script().user_checks(), 1);
  EXPECT_EQ(script().controllers(), 1);
  EXPECT_EQ(initialise(false, false, false), KELVO_UPDATER_OK);
  EXPECT_EQ(script().controllers(), 1);
}

TEST_F(Bridge, ATickBeforeAnyInitialiseDoesNothing) {
  EXPECT_EQ(kelvo_updater_tick(), 0);
  EXPECT_EQ(script().controllers(), 0);
  EXPECT_EQ(script().invocations(), 0);
}

TEST_F(Bridge, AnAutomaticUpdateWaitsOneSecondAfterItsNoticeAndForTheGate) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  quiet_gate();
  automatic_update_handed_over();
  // Found, downloading, waiting; the end of the cycle leaves the stage at waiting.
  EXPECT_EQ(state_.reported, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(script().live_blocks(), 1);

  EXPECT_EQ(tick_after(999ms), 0);

  EXPECT_EQ(tick_after(1ms), 1);
  EXPECT_EQ(state_.reported, std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(script().live_blocks(), 0);
  EXPECT_TRUE(gate_claimed());

  kelvo_updater_tick();
  EXPECT_EQ(script().invocations(), 1);
}

TEST_F(Bridge, AnAutomaticUpdateWaitsWhileTheGateRefuses) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  // Right after start-up the interface has not reported itself idle yet.
  automatic_update_handed_over();
  EXPECT_EQ(tick_after(60s), 0);

  state_.gate.set_frontend_busy(false);
  EXPECT_EQ(tick_after(1999ms), 0);
  EXPECT_EQ(tick_after(1ms), 1);
}

TEST_F(Bridge, ARelaunchWantedDuringAnOperationWaitsForItsEndAndTwoQuietSeconds) {
  ASSERT_EQ(initialise(false, false, false), KELVO_UPDATER_OK);
  quiet_gate();
  auto operation = state_.gate.begin();
  ASSERT_TRUE(operation.has_value());

  // A user-initiated update: the stages stay idle until the relaunch.
  ASSERT_TRUE(script().may_perform_check(USER_INITIATED));
  script().found_valid_update();
  script().will_download();
  EXPECT_TRUE(script().should_postpone_relaunch());
  EXPECT_TRUE(state_.reported.empty());
  EXPECT_EQ(script().live_blocks(), 1);

  EXPECT_EQ(tick_after(30s), 0);

  operation = std::unexpected(std::string("operation ended"));  // drops the guard
  EXPECT_EQ(tick_after(1999ms), 0);
  EXPECT_EQ(tick_after(1ms), 1);
  EXPECT_EQ(state_.reported, std::vector<int>({4}));
  EXPECT_TRUE(gate_claimed());
}

TEST_F(Bridge, APostponedRelaunchIsPerformedEvenWithAutomaticInstallationOff) {
  ASSERT_EQ(initialise(true, true, false), KELVO_UPDATER_OK);
  EXPECT_TRUE(script().should_postpone_relaunch());  // the interface is still busy
  state_.gate.set_frontend_busy(false);
  EXPECT_EQ(tick_after(2s), 1);
}

TEST_F(Bridge, ARelaunchTheGateAllowsHappensAtOnce) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  quiet_gate();
  EXPECT_FALSE(script().should_postpone_relaunch());
  EXPECT_EQ(state_.reported, std::vector<int>({4}));
  EXPECT_EQ(script().live_blocks(), 0);
  EXPECT_TRUE(gate_claimed());
  script().will_relaunch();
  script().finish_cycle();  // a cycle that ends while restarting keeps the stage
  EXPECT_EQ(state_.reported, std::vector<int>({4}));
}

TEST_F(Bridge, SwitchingAutomaticInstallationOffHidesTheUpdateAndOnShowsItAgain) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  quiet_gate();
  automatic_update_handed_over();
  ASSERT_EQ(state_.reported, std::vector<int>({1, 2, 3}));

  ASSERT_EQ(initialise(true, true, false), KELVO_UPDATER_OK);
  EXPECT_EQ(state_.reported.back(), 0);
  EXPECT_EQ(tick_after(5s), 0);

  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  EXPECT_EQ(state_.reported, std::vector<int>({1, 2, 3, 0, 3}));
  // A new notice: a new earliest time.
  EXPECT_EQ(tick_after(999ms), 0);
  EXPECT_EQ(tick_after(1ms), 1);
}

TEST_F(Bridge, WithoutAutomaticInstallationTheFrameworkKeepsItsOwnInstallOnQuit) {
  ASSERT_EQ(initialise(true, true, false), KELVO_UPDATER_OK);
  quiet_gate();
  ASSERT_TRUE(script().may_perform_check(BACKGROUND));
  script().found_valid_update();
  script().will_download();
  EXPECT_FALSE(script().will_install_on_quit());
  script().finish_cycle();
  EXPECT_TRUE(state_.reported.empty());
  EXPECT_EQ(script().live_blocks(), 0);
  EXPECT_EQ(tick_after(5s), 0);
}

TEST_F(Bridge, AUserInitiatedCheckShowsNoStagesButItsInstallationIsStillAutomatic) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  ASSERT_TRUE(script().may_perform_check(USER_INITIATED));
  script().found_valid_update();
  script().will_download();
  EXPECT_TRUE(state_.reported.empty());
  EXPECT_TRUE(script().will_install_on_quit());
  script().finish_cycle();
  EXPECT_EQ(state_.reported, std::vector<int>({3}));
  // The next cycle's kind is decided afresh.
  ASSERT_TRUE(script().may_perform_check(BACKGROUND));
  script().found_valid_update();
  EXPECT_EQ(state_.reported, std::vector<int>({3, 1}));
}

TEST_F(Bridge, AnAbortDropsThePendingUpdateAndEndsTheGatesClaim) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  quiet_gate();
  automatic_update_handed_over();
  ASSERT_TRUE(state_.gate.can_restart(true));  // a claim some earlier step took
  ASSERT_TRUE(gate_claimed());

  script().abort();
  EXPECT_EQ(state_.reported, std::vector<int>({1, 2, 3, 0}));
  EXPECT_EQ(state_.cancels, 1);
  EXPECT_EQ(script().live_blocks(), 0);
  EXPECT_FALSE(gate_claimed());
  EXPECT_EQ(tick_after(10s), 0);
}

TEST_F(Bridge, ACycleThatEndsWithNothingPendingReturnsToIdle) {
  ASSERT_EQ(initialise(true, true, true), KELVO_UPDATER_OK);
  ASSERT_TRUE(script().may_perform_check(BACKGROUND));
  script().found_valid_update();
  script().finish_cycle();
  EXPECT_EQ(state_.reported, std::vector<int>({1, 0}));
}

TEST_F(Bridge, AnEntryPointCalledFromAnotherThreadRunsOnTheMainThread) {
  ASSERT_EQ(initialise(false, false, false), KELVO_UPDATER_OK);
  EXPECT_TRUE(script().should_postpone_relaunch());
  quiet_gate();

  // The worker starts from inside the running loop, so the main thread owns the main context.
  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<std::thread> worker;
  } run;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->worker.emplace([r] {
          kelvo_updater_tick();
          g_main_loop_quit(r->loop);
        });
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  run.worker->join();
  g_main_loop_unref(run.loop);
  EXPECT_EQ(script().invocations(), 1);
  EXPECT_EQ(script().last_invoking_thread(), static_cast<long>(getpid()));
}

TEST_F(Bridge, AUserInitiatedCheckIsHandedToTheController) {
  EXPECT_EQ(kelvo_updater_check(), KELVO_UPDATER_OK);
  EXPECT_EQ(script().user_checks(), 1);
  EXPECT_EQ(script().start_calls(), 0);
  kelvo_updater_cleanup();  // has no effect
  EXPECT_EQ(kelvo_updater_check(), KELVO_UPDATER_OK);
  EXPECT_EQ(script().user_checks(), 2);
}

}  // namespace
