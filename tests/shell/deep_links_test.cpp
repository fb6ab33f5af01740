/*
 * Tests the shell's deep-link path, from argument and notification parsing to delivery of each
 * outcome to the interface. Links are normalised and filtered by `deep_links_from_arguments` or
 * `deep_links_from_notification`, rationed by `admit_deep_links`, and then answered by
 * `dispatch_deep_link`. Outcomes dispatched before `mark_frontend_ready` wait in
 * `state.deep_link_events` and are emitted oldest first when it runs; after that they are emitted
 * at once. `state.deep_links_waiting` counts the admitted links whose outcome has not yet been
 * delivered. `AsyncMutex` hands its lock to waiters in request order, and `run_blocking` runs work
 * on a thread other than the task's.
 */
#include "installer/update_activity.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <future>
#include <thread>
#include <tuple>
#include <mutex>

namespace {

using shell_test::run_task;

// Exact error text for any link whose scheme is kelvotesk; the tests compare these strings byte
// for byte.
constexpr const char* UNSUPPORTED = "The Kelvo Tesk link action is not supported.";
constexpr const char* INVALID = "The Kelvo Tesk link is invalid.";

// Collects every emitted event.
struct Recorder {
  // Guards `events`, because the emitter can be called from tasks that run concurrently on the
  // runtime's executor.
  std::mutex mutex;
  std::vector<std::pair<std::string, app::json>> events;
  app::Emit emit() {
    return [this](std::string_view event, app::json payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
    };
  }
  // Each event must be named tesk-deep-link-result, and its payload must be exactly `ok: false`
  // plus a message. Rebuilding the payload from its own message and comparing the dumps makes any
  // extra key fail the check.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "tesk-deep-link-result");
      EXPECT_EQ(payload.dump(), app::json({{"ok", false}, {"message", payload["message"]}}).dump());
      out.push_back(payload["message"]);
    }
    return out;
  }
};

TEST(ProcessDeepLink, AnswersEveryLinkOfTheSchemeAsUnsupportedAndEverythingElseAsInvalid) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"kelvotesk://product/kelvo.pellin", UNSUPPORTED},
      {"KELVOTESK://Product/X", UNSUPPORTED},          // the parser lower-cases the scheme
      {"  kelvotesk://open?x=1 \n", UNSUPPORTED},      // trimmed
      {"\u3000kelvotesk://open\u2029", UNSUPPORTED},   // Unicode white space is trimmed too
      {"kelvotesk:open", UNSUPPORTED},                 // no host, only a path
      {"kelvotesk:", UNSUPPORTED},
      {"https://kelvoaudio.com/", INVALID},
      {"kelvotesks://x", INVALID},
      {"kelvo tesk://x", INVALID},
      {"not a link", INVALID},
      {"", INVALID},
      {"//kelvotesk/x", INVALID},
  };
  shell_test::TestState state;
  for (const auto& [link, message] : cases) {
    // Both entry points must give the same error for the same link.
    auto result = run_task(app::process_deep_link(state, link));
    ASSERT_FALSE(result.has_value()) << link;
    EXPECT_EQ(result.error(), message) << link;
    auto handled = run_task(app::handle_deep_link(state, link));
    ASSERT_FALSE(handled.has_value()) << link;
    EXPECT_EQ(handled.error(), message) << link;
  }
}

TEST(DeepLinksFromArguments, KeepsOnlyLinksOfTheSchemeInOrderAndNormalised) {
  const std::vector<std::string> args = {
      "/Applications/Kelvo Tesk.app/Contents/MacOS/kelvo-tesk",
      "kelvotesk://first",
      "--automation",
      "https://kelvoaudio.com/",
      "KelvoTesk://Second/Path",
      "-psn_0_12345",
      "kelvotesk:third",
  };
  EXPECT_EQ(app::deep_links_from_arguments(args),
            (std::vector<std::string>{"kelvotesk://first", "kelvotesk://Second/Path",
                                      "kelvotesk:third"}));
  EXPECT_TRUE(app::deep_links_from_arguments({"/usr/bin/kelvo-tesk"}).empty());
}

TEST(DeepLinksFromNotification, DecodesAnArrayOfUrlsOrNothing) {
  EXPECT_EQ(app::deep_links_from_notification(R"(["KELVOTESK://A/b", "https://x.example", "kelvotesk:c"])"),
            (std::vector<std::string>{"kelvotesk://A/b", "https://x.example/", "kelvotesk:c"}));
  EXPECT_EQ(app::deep_links_from_notification("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "kelvotesk://a", R"("kelvotesk://a")", R"({"url": "kelvotesk://a"})",
                          R"(["kelvotesk://a", 5])", R"(["kelvotesk://a", "not a url"])", "[", "null"}) {
    EXPECT_EQ(app::deep_links_from_notification(bad), std::nullopt) << bad;
  }
}

TEST(DeepLinkQueue, HoldsOutcomesUntilTheInterfaceIsReadyThenEmitsThemOldestFirst) {
  shell_test::TestState state;
  Recorder recorder;
  run_task(app::dispatch_deep_link(recorder.emit(), state, "kelvotesk://a"));
  run_task(app::dispatch_deep_link(recorder.emit(), state, "https://b.example/"));
  run_task(app::dispatch_deep_link(recorder.emit(), state, "kelvotesk:c"));
  // Nothing is emitted before readiness; the three outcomes are held in order.
  EXPECT_TRUE(recorder.messages().empty());
  EXPECT_EQ(state.deep_link_events.size(), 3u);

  run_task(app::mark_frontend_ready(recorder.emit(), state));
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{UNSUPPORTED, INVALID, UNSUPPORTED}));
  EXPECT_TRUE(state.deep_link_events.empty());

  // Once ready, an outcome is emitted at once; a second readiness call emits nothing more.
  run_task(app::dispatch_deep_link(recorder.emit(), state, "kelvotesk://later"));
  EXPECT_EQ(recorder.messages().size(), 4u);
  run_task(app::mark_frontend_ready(recorder.emit(), state));
  EXPECT_EQ(recorder.messages().size(), 4u);
  EXPECT_TRUE(state.deep_link_events.empty());
}

TEST(DeepLinkQueue, AFailedEmissionDoesNotStopTheNextOne) {
  shell_test::TestState state;
  for (const char* link : {"kelvotesk://one", "bad", "kelvotesk://three"}) {
    // An empty emitter is never called here, because the frontend is not ready and every outcome
    // is queued.
    run_task(app::dispatch_deep_link({}, state, link));
  }
  std::vector<std::string> delivered;
  int calls = 0;
  app::Emit flaky = [&](std::string_view, app::json payload) {
    // The first delivery throws. `calls == 3` shows that the remaining two were still tried, and
    // that the failed one was not retried.
    if (++calls == 1) throw std::runtime_error("window gone");
    delivered.push_back(payload["message"]);
  };
  run_task(app::mark_frontend_ready(flaky, state));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(delivered, (std::vector<std::string>{INVALID, UNSUPPORTED}));
}

TEST(DeepLinkQueue, ConcurrentLinksAreEachDeliveredOnce) {
  shell_test::TestState state;
  Recorder recorder;
  std::vector<std::future<void>> pending;
  for (int i = 0; i < 40; ++i) {
    // Readiness arrives halfway through, so later dispatches race with it. The final readiness
    // call flushes anything still queued, and exactly 40 messages means none was lost or
    // duplicated.
    if (i == 20) run_task(app::mark_frontend_ready(recorder.emit(), state));
    pending.push_back(boost::asio::co_spawn(
        app::Runtime::get().executor(),
        app::dispatch_deep_link(recorder.emit(), state, "kelvotesk://n/" + std::to_string(i)),
        boost::asio::use_future));
  }
  for (auto& p : pending) p.get();
  run_task(app::mark_frontend_ready(recorder.emit(), state));
  EXPECT_EQ(recorder.messages().size(), 40u);
}

// A flood is bounded: one delivery gives at most DEEP_LINK_MAX_WAITING links, and only while fewer
// than that many wait; each delivered outcome gives its place back. Over-long links never enter.
TEST(DeepLinkQueue, AFloodIsBoundedAndDeliveredOutcomesGiveTheirPlacesBack) {
  shell_test::TestState state;
  Recorder recorder;
  std::vector<std::string> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back("kelvotesk://flood/" + std::to_string(i));
  // Admission takes a prefix of the list, up to `DEEP_LINK_MAX_WAITING` links, starting from its
  // first element.
  auto admitted = app::admit_deep_links(state, flood);
  ASSERT_EQ(admitted.size(), app::DEEP_LINK_MAX_WAITING);
  EXPECT_EQ(admitted.front(), flood.front());
  EXPECT_TRUE(app::admit_deep_links(state, {"kelvotesk://more"}).empty());  // every place is taken
  for (auto& link : admitted) run_task(app::dispatch_deep_link(recorder.emit(), state, link));
  EXPECT_EQ(state.deep_link_events.size(), app::DEEP_LINK_MAX_WAITING);
  run_task(app::mark_frontend_ready(recorder.emit(), state));
  EXPECT_EQ(recorder.messages().size(), app::DEEP_LINK_MAX_WAITING);
  // Each emitted outcome gave its place back, so the counter returns to zero.
  EXPECT_EQ(state.deep_links_waiting.load(), 0u);
  // Once ready, an outcome is emitted at once and its place given back.
  auto one = app::admit_deep_links(state, {"kelvotesk://after"});
  ASSERT_EQ(one.size(), 1u);
  run_task(app::dispatch_deep_link(recorder.emit(), state, one.front()));
  EXPECT_EQ(state.deep_links_waiting.load(), 0u);

  const std::string longest = "kelvotesk://x/" + std::string(app::DEEP_LINK_MAX_LENGTH - 14, 'a');
  const std::string longer = longest + "a";
  EXPECT_EQ(app::deep_links_from_arguments({"app", longest, longer}), (std::vector<std::string>{longest}));
  EXPECT_EQ(app::deep_links_from_notification(app::json({longer, "kelvotesk://ok"}).dump()),
            (std::vector<std::string>{"kelvotesk://ok"}));
  // A single over-long element is dropped, but 300 maximum-length links yield nullopt rather than
  // a partial list.
  EXPECT_EQ(app::deep_links_from_notification(app::json(std::vector<std::string>(300, longest)).dump()), std::nullopt);
}

TEST(AsyncMutex, WaitersTakeTheLockInTheOrderTheyAsked) {
  app::AsyncMutex mutex;
  std::vector<int> order;
  // One strand runs every task here, so they ask for the lock in the order they were started.
  auto strand = boost::asio::make_strand(app::Runtime::get().executor());
  // Kept in a `shared_ptr` because the posted release below copies it; resetting the optional
  // drops the `Holder` and frees the lock.
  auto held = std::make_shared<std::optional<app::AsyncMutex::Holder>>();
  boost::asio::co_spawn(strand,
                        [&]() -> app::awaitable<void> { held->emplace(co_await mutex.acquire()); },
                        boost::asio::use_future)
      .get();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(boost::asio::co_spawn(
        strand,
        [&, i]() -> app::awaitable<void> {
          auto lock = co_await mutex.acquire();
          // Recorded while the lock is held, so `order` is the order in which the lock was
          // granted.
          order.push_back(i);
        },
        boost::asio::use_future));
  }
  // Runs after every waiter has started and is waiting for the lock.
  boost::asio::post(strand, [held] { held->reset(); });
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace

namespace {

TEST(Runtime, RunsBlockingWorkOnItsOwnPoolAndResumesTheTask) {
  // Returns the task's thread before the call, the thread inside the blocking work, and the value
  // that work produced.
  auto [worker, blocking, value] = shell_test::run_task(
      []() -> app::awaitable<std::tuple<std::thread::id, std::thread::id, int>> {
        const auto before = std::this_thread::get_id();
        std::thread::id inside;
        const int answer = co_await app::run_blocking([&] {
          inside = std::this_thread::get_id();
          return 42;
        });
        co_return std::tuple{before, inside, answer};
      }());
  EXPECT_EQ(value, 42);
  // Different threads show that the blocking work left the task's thread; the task still received
  // 42.
  EXPECT_NE(worker, blocking);
}

}  // namespace
