/*
 * Drives UpdateActivity with a clock of the test's own to pin down when a restart for an update
 * may go ahead. A restart waits until the interface has reported idle and is not busy, no guard
 * from begin() is held, and two whole seconds have passed since the latest idle report, guard end
 * or cancel_restart(). can_restart(true) also claims the restart: from then on begin() is refused
 * and a plain can_restart(false) answers no, until cancel_restart() lifts the claim.
 */
#include "installer/update_activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Gate : public ::testing::Test {
 protected:
  UpdateActivity::Clock::time_point now_ = UpdateActivity::Clock::time_point{} + 1000h;
  // The gate reads time only through this lambda, so advance() moves it exactly and no test has to
  // sleep.
  UpdateActivity gate_{[this] { return now_; }};
  void advance(std::chrono::milliseconds d) { now_ += d; }
};

TEST_F(Gate, NoRestartBeforeTheInterfaceReportsIdle) {
  advance(10min);
  EXPECT_FALSE(gate_.can_restart(true));
}

// The wait includes its end: at 1999 ms the answer is no, at exactly 2000 ms it is yes.
TEST_F(Gate, TwoWholeSecondsAfterTheIdleReport) {
  gate_.set_frontend_busy(false);
  advance(1999ms);
  EXPECT_FALSE(gate_.can_restart(false));
  advance(1ms);
  EXPECT_TRUE(gate_.can_restart(false));
}

TEST_F(Gate, GuardsHoldOffRestartsAndTheirEndRestartsTheWait) {
  gate_.set_frontend_busy(false);
  advance(5s);
  {
    auto guard = gate_.begin();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(gate_.can_restart(true));  // taking a guard stamps nothing, but a held guard refuses
    advance(5s);
    EXPECT_FALSE(gate_.can_restart(true));
    auto moved = std::move(*guard);  // handing the guard on keeps the operation alive
    EXPECT_FALSE(gate_.can_restart(true));
  }
  advance(1999ms);
  EXPECT_FALSE(gate_.can_restart(true));
  advance(1ms);
  EXPECT_TRUE(gate_.can_restart(true));
}

// The second report, at 1500 ms, restarts the wait: at 3000 ms only 1500 ms have passed since it,
// so no; 500 ms more makes 2000, so yes.
TEST_F(Gate, EveryIdleReportRestartsTheWait) {
  gate_.set_frontend_busy(false);
  advance(1500ms);
  gate_.set_frontend_busy(false);
  advance(1500ms);
  EXPECT_FALSE(gate_.can_restart(true));
  advance(500ms);
  EXPECT_TRUE(gate_.can_restart(true));
}

TEST_F(Gate, ClaimRefusesNewOperationsUntilCancelled) {
  auto held = gate_.begin();
  ASSERT_TRUE(held);
  gate_.set_frontend_busy(false);
  advance(3s);
  EXPECT_FALSE(gate_.can_restart(true));
  { auto drop = std::move(*held); }
  advance(2s);
  ASSERT_TRUE(gate_.can_restart(true));

  auto refused = gate_.begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.");
  EXPECT_FALSE(gate_.can_restart(false));  // a plain query is refused during a claim
  EXPECT_TRUE(gate_.can_restart(true));    // a further claim is not

  gate_.cancel_restart();
  EXPECT_TRUE(gate_.begin());  // (the guard ends at once and stamps the activity)
  advance(1s);
  EXPECT_FALSE(gate_.can_restart(false));
  advance(1s);
  EXPECT_TRUE(gate_.can_restart(false));
}

TEST_F(Gate, CancelRestartsTheWait) {
  gate_.set_frontend_busy(false);
  advance(3s);
  ASSERT_TRUE(gate_.can_restart(true));
  gate_.cancel_restart();
  EXPECT_FALSE(gate_.can_restart(true));
  advance(2s);
  EXPECT_TRUE(gate_.can_restart(true));
}

TEST_F(Gate, ABusyInterfaceRefuses) {
  gate_.set_frontend_busy(false);
  gate_.set_frontend_busy(true);
  advance(1h);
  EXPECT_FALSE(gate_.can_restart(true));
}

// Eight threads each take 2000 guards, ending half by move-assignment and half at scope end, with
// no claim made meanwhile; a single lost end would leave a guard counted as held and refuse the
// final claim.
TEST_F(Gate, GuardsFromManyThreadsBalance) {
  gate_.set_frontend_busy(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = gate_.begin();
        ASSERT_TRUE(guard);
        auto second = gate_.begin();
        ASSERT_TRUE(second);
        *guard = std::move(*second);  // ends one operation, keeps the other
      }
    });
  for (auto& t : threads) t.join();
  advance(2s);
  EXPECT_TRUE(gate_.can_restart(true));  // every guard has ended
}

// get() and operator-> hand out the same process-wide object; this test leaves it marked busy.
TEST(ProcessGate, OneGateForTheWholeProcess) {
  EXPECT_EQ(&updater::ACTIVITY.get(), updater::ACTIVITY.operator->());
  updater::ACTIVITY->set_frontend_busy(true);
  EXPECT_FALSE(updater::ACTIVITY->can_restart(true));
}

}  // namespace
