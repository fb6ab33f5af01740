// The run-time's blocking pool and asynchronous mutex as tasks use them.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace {

template <class T>
T wait_for(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::Runtime::get().executor(), std::move(task), boost::asio::use_future).get();
}

// Jobs that own what they work on (short strings held in place, long ones on the heap, vectors) hand
// their results back whole, however many run at once.
TEST(RunBlocking, JobsOwningTheirDataReturnItWhole) {
  auto task = []() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> answers;
    for (std::string name : {std::string("Quilem"), std::string(100, 'p'), std::string()}) {
      std::vector<std::string> parts{name, name + "!"};
      auto job = [name, parts]() { return name + "|" + parts.back(); };
      answers.push_back(co_await runtime::run_blocking(job));
    }
    co_return answers;
  };
  for (int round = 0; round < 50; ++round) {
    const auto answers = wait_for(task());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], "Quilem|Quilem!");
    EXPECT_EQ(answers[1], std::string(100, 'p') + "|" + std::string(100, 'p') + "!");
    EXPECT_EQ(answers[2], "|!");
  }
}

TEST(RunBlocking, AnExceptionOfTheJobReachesTheTask) {
  auto task = []() -> boost::asio::awaitable<std::string> {
    try {
      auto job = [text = std::string("Quilem")]() -> int { throw std::runtime_error(text); };
      co_await runtime::run_blocking(job);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(wait_for(task()), "Quilem");
}

}  // namespace
