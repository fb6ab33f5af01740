// Helpers for the shell's tests: a temporary host root and home, and running a task to its end.
#pragma once

#include "shell/shell.hpp"

#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace shell_test {

// A temporary folder used as host root and home for one test; removed afterwards.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-shell-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "root");
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("KELVO_HOST_ROOT", (dir_ / "root").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "home/.cache").c_str(), 1);
  }
  ~Sandbox() {
    ::unsetenv("KELVO_HOST_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path root() const { return dir_ / "root"; }

  // Writes `text` at `relative` under the host root, creating folders; executable when asked.
  void write(const std::string& relative, const std::string& text, bool executable = false) const {
    const auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (executable) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add);
    }
  }

 private:
  std::filesystem::path dir_;
};

// Runs a task on the application's run-time and waits for its result.
template <class T>
T run_task(app::awaitable<T> task) {
  return boost::asio::co_spawn(app::Runtime::get().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

// The application's state with a web-service client that no test here calls.
struct TestState : app::AppState {
  TestState() : app::AppState(*api::TeskApi::create(app::Runtime::get().executor())) {}
};

}  // namespace shell_test
