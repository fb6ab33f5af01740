// The self-updater module over the bridge and the scripted framework. The module's statics live
// for the whole process, and CTest runs every test in a process of its own.
#include "double_support.hpp"

#include "../catalog/temp_home.hpp"

#include "catalog/settings.hpp"
#include "installer/process_hooks.hpp"
#include "installer/updater.hpp"
#include "native/updater.h"
#include "native/updater_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using update_double::script;
using Event = std::pair<std::string, std::string>;

constexpr int BACKGROUND = 1;

// An application handle that records its events and runs posted work at once.
struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;
  int posts = 0;
  int refuse_after = 0;  // posts accepted before the event loop "ends"

  installer::AppHandle handle() {
    return {[this](std::string_view event, nlohmann::ordered_json payload) {
              std::lock_guard lock(mutex);
              events.emplace_back(std::string(event), payload.get<std::string>());
            },
            [this](std::function<void()> work) {
              {
                std::lock_guard lock(mutex);
                if (posts >= refuse_after) return false;
                ++posts;
              }
              work();
              return true;
            },
            [](int) {}};
  }
  std::vector<Event> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The handle stored by the first start stays for the process, so every test records through the
// same one; each test starts from the state of a fresh process as far as it can be restored.
Recorder& process_recorder() {
  static Recorder* const recorder = new Recorder;
  return *recorder;
}

class Updater : public testing_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    script().reset();
    kelvo_native::forget_update_controller();
    updater::STATUS = 0;
    updater::ACTIVITY->cancel_restart();
    updater::ACTIVITY->set_frontend_busy(true);
    std::lock_guard lock(recorder_.mutex);
    recorder_.events.clear();
    recorder_.posts = 0;
    recorder_.refuse_after = 0;
  }
  void TearDown() override {
    app::wire_process_hooks({});
    TempHome::TearDown();
  }
  // As the start-up does: the re-initialiser wired, then the updater started. The tick loop started
  // here finds the event loop ended at its first post.
  void start(const app::TeskSettings& settings = {}) {
    app::wire_process_hooks({.emit = {}, .reinitialise_updater = updater::reinitialise});
    updater::start(recorder_.handle(), settings);
  }
  Recorder& recorder_ = process_recorder();
};

Event self_update(std::string stage) { return {"tesk-self-update", std::move(stage)}; }

TEST(UpdaterStatus, EveryStageHasItsNameAndAnythingElseReadsAsIdle) {
  EXPECT_EQ(updater::STATUS.load(), 0);
  const std::pair<int, const char*> cases[] = {{0, "idle"},        {1, "found"}, {2, "downloading"},
                                               {3, "waiting"},     {4, "restarting"},
                                               {5, "idle"},        {255, "idle"}};
  for (const auto& [stage, name] : cases) {
    EXPECT_EQ(updater::status_name(static_cast<std::uint8_t>(stage)), name) << stage;
  }
}

TEST_F(Updater, StagesAreAnnouncedOnceEachAndOnlyAfterStart) {
  if (updater::APP.get()) GTEST_SKIP() << "the application handle is set once per process";
  updater::report_status(3);
  EXPECT_EQ(updater::STATUS.load(), 3);  // the interface's first status read sees it
  start();
  updater::report_status(3);
  EXPECT_TRUE(recorder_.seen().empty());

  updater::report_status(4);
  updater::report_status(4);
  updater::report_status(7);
  updater::report_status(-1);
  EXPECT_EQ(updater::STATUS.load(), 4);
  EXPECT_EQ(recorder_.seen(), std::vector<Event>({self_update("restarting")}));
}

TEST_F(Updater, StartHandsTheSettingsToTheBridgeAndTheBridgeReportsToTheInterface) {
  start();
  EXPECT_EQ(script().start_calls(), 1);
  EXPECT_EQ(script().background_checks(), 1);
  ASSERT_TRUE(script().may_perform_check(BACKGROUND));
  script().found_valid_update();
  script().will_download();
  EXPECT_EQ(updater::STATUS.load(), 2);
  EXPECT_EQ(recorder_.seen(), std::vector<Event>({self_update("found"), self_update("downloading")}));

  // A settings save re-initialises the bridge: automatic installation off shows idle again.
  app::TeskSettings manual;
  manual.installTeskUpdatesAutomatically = false;
  ASSERT_TRUE(app::save_settings(manual).has_value());
  EXPECT_EQ(script().automatically_checks(), 1);
  EXPECT_EQ(recorder_.seen().back(), self_update("idle"));

  EXPECT_EQ(updater::check_for_updates(), 0);
  EXPECT_EQ(script().user_checks(), 1);
}

TEST_F(Updater, ASaveAnswersTheBridgesFailureButKeepsTheSettings) {
  script().fail_controller(true);
  start();  // self-update stays off; nothing else is affected
  app::TeskSettings german;
  german.language = "de";
  EXPECT_EQ(app::save_settings(german), std::unexpected(std::string(updater::SERVICE_UNAVAILABLE)));
  EXPECT_EQ(app::load_settings().language, "de");
  EXPECT_NE(updater::check_for_updates(), 0);

  script().fail_controller(false);
  EXPECT_TRUE(app::save_settings(german).has_value());
}

// The gate opens two quiet seconds after the interface reported itself idle.
void wait_for_open_gate() {
  updater::set_update_activity(false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!updater::can_restart(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(Updater, CancellingARestartEndsTheClaimAndAnnouncesIdleOnlyWhenTheStageChanges) {
  start();
  wait_for_open_gate();
  ASSERT_TRUE(updater::can_restart(true));
  ASSERT_FALSE(updater::ACTIVITY->begin().has_value()) << "the restart should be claimed";

  updater::cancel_restart();
  EXPECT_TRUE(updater::ACTIVITY->begin().has_value());
  EXPECT_FALSE(updater::can_restart(false)) << "cancelling restarts the quiet time";
  EXPECT_TRUE(recorder_.seen().empty());

  updater::report_status(3);
  updater::cancel_restart();
  EXPECT_EQ(updater::STATUS.load(), 0);
  EXPECT_EQ(recorder_.seen(), std::vector<Event>({self_update("waiting"), self_update("idle")}));
}

TEST_F(Updater, AUserInitiatedCheckIsNotRefusedWhileARestartIsClaimed) {
  start();
  wait_for_open_gate();
  ASSERT_TRUE(updater::can_restart(true));
  ASSERT_FALSE(updater::ACTIVITY->begin().has_value()) << "the restart should be claimed";
  EXPECT_EQ(updater::check_for_updates(), 0);
  EXPECT_EQ(script().user_checks(), 1);
}

TEST_F(Updater, TheTickLoopPostsTheBridgesTickUntilTheEventLoopHasEnded) {
  ASSERT_EQ(kelvo_updater_initialise(false, false, false, updater::can_restart, updater::cancel_restart,
                                     updater::report_status),
            0);
  // A relaunch the gate holds back while the interface has not reported itself idle.
  ASSERT_TRUE(script().should_postpone_relaunch());
  wait_for_open_gate();
  recorder_.refuse_after = 3;
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, updater::tick_loop(recorder_.handle(), 1ms), boost::asio::detached);
  runtime.run();  // returns once the loop has ended
  EXPECT_EQ(recorder_.posts, 3);
  // The first posted tick performed the relaunch and claimed the restart.
  EXPECT_EQ(script().invocations(), 1);
  EXPECT_EQ(updater::STATUS.load(), 4);
  EXPECT_FALSE(updater::ACTIVITY->begin().has_value());
}

}  // namespace
