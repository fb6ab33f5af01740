// The update bridge and the self-updater where no update framework is shipped: this test program
// lies in no bundle, so it has no private frameworks folder.
#include "installer/updater.hpp"
#include "native/updater.h"

#include <gtest/gtest.h>

namespace {

TEST(MissingFramework, EveryEntryPointAnswersUnavailableAndLeavesNothingBehind) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(kelvo_updater_initialise(true, true, true, updater::can_restart, updater::cancel_restart,
                                       updater::report_status),
              KELVO_UPDATER_UNAVAILABLE);
    EXPECT_EQ(kelvo_updater_check(), KELVO_UPDATER_UNAVAILABLE);
    EXPECT_EQ(kelvo_updater_tick(), 0);
  }
  kelvo_updater_cleanup();
  EXPECT_EQ(updater::STATUS.load(), 0);
}

TEST(MissingFramework, StartLeavesSelfUpdateOffAndTheCheckIsUnavailable) {
  int events = 0;
  installer::AppHandle app{[&](std::string_view, nlohmann::ordered_json) { ++events; },
                           [](std::function<void()>) { return false; }, [](int) {}};
  updater::start(app, app::TeskSettings{});  // its tick loop ends at the first post: no event loop
  EXPECT_NE(updater::check_for_updates(), 0);
  EXPECT_EQ(updater::STATUS.load(), 0);
  EXPECT_EQ(events, 0);
}

}  // namespace
