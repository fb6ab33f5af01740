// Shared by the service tests: an in-process stand-in of the maker's service on a free loopback
// port, a run-time for the client, and a way to run one coroutine to its end.
#pragma once

#include "catalog/api.hpp"
#include "service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace testing_service {

inline standin::Service::Options standin_options(std::map<std::string, std::uint64_t> sizes = {}) {
  standin::Service::Options options;
  options.certificate = KELVO_SERVICE_CERTIFICATE;
  options.key = KELVO_SERVICE_KEY;
  options.sizes = std::move(sizes);
  return options;
}

// Runs `work` on the context until it has finished; other work (idle connections) may remain.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one();
  }
  io.poll();
  return future.get();
}

class ServiceTest : public ::testing::Test {
 public:
  api::TeskApi client(std::chrono::milliseconds total = std::chrono::seconds(30)) {
    auto made = api::TeskApi::create_for_tests(io.get_executor(), {service->base_url(), std::chrono::seconds(10), total});
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  boost::asio::io_context io;  // declared first: outlives every client
  std::unique_ptr<standin::Service> service = std::make_unique<standin::Service>(standin_options());
};

}  // namespace testing_service

#include "installer/events.hpp"
#include "installer/process_hooks.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace testing_service {

// Collects every event sent through the process's emit hook.
class RecordingSink {
 public:
  RecordingSink() {
    app::wire_process_hooks({.emit = [this](std::string_view event, std::string_view payload) {
                               std::lock_guard lock(mutex_);
                               events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload)});
                             },
                             .reinitialise_updater = {}});
  }
  ~RecordingSink() { app::wire_process_hooks({}); }

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.payload["phase"]);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A temporary HOME (and host root) for one test, removed afterwards.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-service-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("HOME", path.c_str(), 1);
    setenv("KELVO_HOST_ROOT", (path / "root").c_str(), 1);
    std::filesystem::create_directories(path / "root");
  }
  ~TemporaryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace testing_service
