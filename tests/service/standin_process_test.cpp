// The stand-in as a program: started on a free port, reached over TLS, stopped with SIGTERM.
#include "harness.hpp"
#include "installer/download.hpp"
#include "runtime/process.hpp"

using namespace testing_service;

namespace {

// Starts the service program on port 0 with an installer size override of 3000000 for kelvo.zavel.
// It reads the first line of the program's output to learn the port, and the destructor stops it.
class StandinProcess {
 public:
  StandinProcess() {
    auto started = runtime::Child::start(
        KELVO_SERVICE_PROGRAM, {"--port", "0", "--installer-size", "kelvo.zavel=3000000"}, {.pipe_output = true});
    if (!started) throw std::runtime_error("spawn: " + started.error());
    child.emplace(std::move(*started));
    // The first line names the port once the server accepts connections.
    const std::string line = child->read_line();
    // "listening on port " is 18 characters, so "listening on port 44123" gives 44123. Any other
    // first line leaves 0, which the test rejects.
    port = line.starts_with("listening on port ") ? std::stoi(line.substr(18)) : 0;
  }

  // Terminates the child and waits, returning how it ended; with no child it returns an empty
  // `ProcessEnd`.
  runtime::ProcessEnd stop() {
    if (!child) return {};
    child->terminate();
    return child->wait();
  }

  ~StandinProcess() { stop(); }

  std::optional<runtime::Child> child;
  int port = 0;
};

TEST(StandinProcess, ServesTheCatalogueAndItsInstallersUntilStopped) {
  TemporaryHome home;
  StandinProcess standin;
  ASSERT_GT(standin.port, 0);
  boost::asio::io_context io;
  auto api = api::TeskApi::create_for_tests(io.get_executor(), {"https://127.0.0.1:" + std::to_string(standin.port) + "/v1"});
  ASSERT_TRUE(api.has_value());

  auto fetched = run(io, api->catalog());
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  ASSERT_EQ(fetched->products.size(), 5u);
  const auto& zavel = fetched->products.back();
  ASSERT_EQ(zavel.id, "kelvo.zavel");
  auto release = zavel.platforms.at("macos-universal");
  // This size comes from the `--installer-size` argument given at start.
  EXPECT_EQ(release.size, 3000000u);

  auto path = run(io, installer::download_verified(*api, zavel.id, release));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(std::filesystem::file_size(*path), 3000000u);

  const auto end = standin.stop();
  // Status 0 after termination means the server shut down cleanly; otherwise the signal is
  // printed.
  EXPECT_EQ(end.status, 0) << "signal " << end.signal;
}

}  // namespace
