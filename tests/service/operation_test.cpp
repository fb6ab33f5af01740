/*
 * Exercises the operation runner: it checks the product identifier, takes a guard from the
 * update-activity gate, queues on the shared install lock, emits progress events and runs the
 * given pipeline. The fixture shares one lock and one gate across calls, and the gate reads a
 * hand-driven clock so restart eligibility is moved forward without sleeping. Events are captured
 * by the recording sink, and coroutines run on a private io_context through the harness's run
 * helper.
 */
#include "harness.hpp"
#include "installer/operation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

using namespace testing_service;
namespace asio = boost::asio;

namespace {

using installer::OperationOutcome;
using installer::OperationResult;

// The time the gate sees; it starts at the real now and tests advance it by hand.
struct Clock {
  UpdateActivity::Clock::time_point now = UpdateActivity::Clock::now();
};

class OperationTest : public ::testing::Test {
 public:
  template <class Work>
  OperationOutcome operate(std::string id, Work work) {
    return run(io, installer::run_operation(lock, std::move(id), work, gate));
  }

  // A pipeline that finishes at once, reporting the product as available with no version.
  static installer::Pipeline succeed(std::string id) {
    return [id]() -> asio::awaitable<OperationOutcome> { co_return OperationResult{id, "available", std::nullopt}; };
  }

  asio::io_context io;
  Clock clock;
  // Declared after the clock and reading it through this, so the clock exists before the gate can
  // ask for the time.
  UpdateActivity gate{[this] { return clock.now; }};
  installer::InstallLock lock;
  RecordingSink sink;
};

// Empty, 65-character, upper-case, spaced and underscored identifiers are refused, while 64
// lower-case characters are accepted.
TEST_F(OperationTest, IdentifiersAreCheckedBeforeAnyEvent) {
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("Kelvo.pellin"), std::string("kelvo pellin"),
                         std::string("kelvo_pellin")}) {
    auto outcome = operate(id, succeed(id));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "The product identifier is invalid.");
  }
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(gate.begin().has_value());  // every refused operation released its guard

  std::string longest(64, 'a');
  EXPECT_TRUE(operate(longest, succeed(longest)).has_value());
}

TEST_F(OperationTest, AClaimedRestartRefusesWithoutEvents) {
  // With the frontend idle and three seconds passed, the restart claim succeeds; from then on a
  // new operation is refused before emitting anything.
  gate.set_frontend_busy(false);
  clock.now += std::chrono::seconds(3);
  ASSERT_TRUE(gate.can_restart(true));
  auto outcome = operate("kelvo.pellin", succeed("kelvo.pellin"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.");
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(OperationTest, APipelineErrorIsReportedOnceAndRejectsWithTheSameText) {
  auto outcome = operate("kelvo.pellin", []() -> asio::awaitable<OperationOutcome> {
    installer::emit("kelvo.pellin", "uninstalling", 0.35, "Removing plug-in formats");
    co_return std::unexpected(std::string("The helper refused: no"));
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "The helper refused: no");
  // The failure becomes one failed event carrying the pipeline's own text, after the queued event
  // and whatever the pipeline emitted itself; failed reports progress 0.0 even though the pipeline
  // had reached 0.35.
  EXPECT_EQ(sink.phases(), (std::vector<std::string>{"queued", "uninstalling", "failed"}));
  // Payloads are ordered JSON compared as dumped text, so field order and number formatting are
  // part of the contract.
  EXPECT_EQ(sink.events().front().payload.dump(),
            R"({"productId":"kelvo.pellin","phase":"queued","progress":0.0,"message":"Waiting in install queue"})");
  EXPECT_EQ(sink.events().back().payload.dump(),
            R"({"productId":"kelvo.pellin","phase":"failed","progress":0.0,"message":"The helper refused: no"})");
}

TEST_F(OperationTest, APipelineThatThrowsStillReportsFailedAndReleasesItsLocks) {
  auto outcome = operate("kelvo.pellin", []() -> asio::awaitable<OperationOutcome> {
    throw std::runtime_error("disk gone");
    co_return OperationResult{};
  });
  ASSERT_FALSE(outcome.has_value());
  // A thrown exception becomes an error outcome prefixed with a fixed sentence, and the queued
  // event is followed straight by failed.
  EXPECT_EQ(outcome.error(), "The operation stopped unexpectedly: disk gone");
  EXPECT_EQ(sink.phases(), (std::vector<std::string>{"queued", "failed"}));
  EXPECT_TRUE(operate("kelvo.zavel", succeed("kelvo.zavel")).has_value());  // the lock was released
}

TEST_F(OperationTest, AFailureTextThatIsNotUtf8IsRepairedNotDropped) {
  auto outcome = operate("kelvo.pellin", []() -> asio::awaitable<OperationOutcome> {
    co_return std::unexpected(std::string("Could not read /Volumes/K\xE9lvo: \xF0\x9F"));
  });
  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(sink.phases(), (std::vector<std::string>{"queued", "failed"}));
  // Each ill-formed part of the message becomes one replacement character, so the text survives in
  // the event payload instead of being lost.
  EXPECT_EQ(sink.events().back().payload["message"], "Could not read /Volumes/K\uFFFDlvo: \uFFFD");
}

TEST_F(OperationTest, OperationsQueueInOrderAndHoldOffRestartsWhileWaiting) {
  // An hour-long timer acts as a latch: pipeline a waits on it until it is cancelled, and as_tuple
  // turns the cancellation into a value instead of an exception.
  asio::steady_timer first_done(io, std::chrono::hours(1));
  std::vector<std::string> log;
  auto pipeline = [&](std::string id, bool wait) -> installer::Pipeline {
    return [&, id, wait]() -> asio::awaitable<OperationOutcome> {
      log.push_back("start " + id);
      if (wait) co_await first_done.async_wait(asio::as_tuple(asio::use_awaitable));
      log.push_back("end " + id);
      co_return OperationResult{id, "installed", "1.0"};
    };
  };
  std::vector<std::future<OperationOutcome>> futures;
  for (std::string id : {"a", "b", "c"}) {
    futures.push_back(asio::co_spawn(io, installer::run_operation(lock, id, pipeline(id, id == "a"), gate), asio::use_future));
  }
  while (sink.events().size() < 3 || log.empty()) io.run_one();
  io.poll();
  EXPECT_EQ(sink.phases(), (std::vector<std::string>{"queued", "queued", "queued"}));
  EXPECT_EQ(log, (std::vector<std::string>{"start a"}));
  gate.set_frontend_busy(false);
  clock.now += std::chrono::seconds(3);
  EXPECT_FALSE(gate.can_restart(false));  // three guards are held, two of them waiting

  // Cancelling wakes a; the loop then waits on c's future, the last to finish because operations
  // run in arrival order.
  first_done.cancel();
  while (futures.back().wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
  // With every guard released and the clock moved on again, the restart check now passes.
  clock.now += std::chrono::seconds(3);
  EXPECT_TRUE(gate.can_restart(false));
}

// emit clamps progress into the range 0 to 1, so 1.5 becomes 1.0 and -0.2 becomes 0.0. Written
// results keep the order productId, state, version, and a missing version is written as null.
TEST(OperationEvents, ProgressIsClampedAndResultsAreWrittenInOrder) {
  RecordingSink sink;
  installer::emit("p", "downloading", 1.5, "m");
  installer::emit("p", "downloading", -0.2, "m");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["progress"], 1.0);
  EXPECT_EQ(events[1].payload["progress"], 0.0);
  EXPECT_EQ(*json_reader::write(OperationResult{"p", "available", std::nullopt}),
            R"({"productId":"p","state":"available","version":null})");
  EXPECT_EQ(*json_reader::write(OperationResult{"p", "installed", "1.2.0"}),
            R"({"productId":"p","state":"installed","version":"1.2.0"})");
}

}  // namespace
