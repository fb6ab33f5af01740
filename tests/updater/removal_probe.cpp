// An application-like program for the self-removal tests: it asks to be removed, prints the answer
// and, after a success, waits for the exit request the way the event loop would, then prints how
// long after the call began the request came (in milliseconds) and exits with the requested status.
// The clock is read before the call: the delay starts on a thread made inside it, so a clock read
// after it returns would lose whatever time the probe spent waiting for the processor, and a busy
// machine would report less than the delay that really passed.
#include "installer/lifecycle.hpp"

#include <chrono>
#include <cstdio>
#include <future>

int main() {
  std::promise<int> exit_request;
  auto requested = exit_request.get_future();
  installer::AppHandle app{{}, {}, [&exit_request](int status) { exit_request.set_value(status); }};

  const auto called = std::chrono::steady_clock::now();
  auto removed = lifecycle::uninstall_tesk(app);
  if (!removed) {
    std::printf("error: %s\n", removed.error().c_str());
    return 3;
  }
  std::printf("removed\n");
  std::fflush(stdout);
  const int status = requested.get();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - called);
  std::printf("exit requested after %lld\n", static_cast<long long>(waited.count()));
  return status;
}
