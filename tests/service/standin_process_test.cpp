// The stand-in as a program: started on a free port, reached over TLS, stopped with SIGTERM.
#include "harness.hpp"
#include "installer/download.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_service;

namespace {

class StandinProcess {
 public:
  StandinProcess() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {KELVO_SERVICE_PROGRAM, "--port", "0", "--installer-size", "kelvo.zavel=3000000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, KELVO_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    // The first line names the port once the server accepts connections.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port = line.starts_with("listening on port ") ? std::stoi(line.substr(18)) : 0;
  }

  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(std::exchange(pid, 0), &status, 0);
    return status;
  }

  ~StandinProcess() { stop(); }

  pid_t pid = 0;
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
  EXPECT_EQ(release.size, 3000000u);

  auto path = run(io, installer::download_verified(*api, zavel.id, release));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(std::filesystem::file_size(*path), 3000000u);

  int status = standin.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
