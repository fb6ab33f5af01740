// An application-like program for the self-removal tests: it asks to be removed, prints the answer
// and, after a success, waits for the exit request the way the event loop would, then prints how
// long after the answer the request came (in milliseconds) and exits with the requested status.
#include "installer/lifecycle.hpp"

#include <chrono>
#include <cstdio>
#include <future>

int main() {
  std::promise<int> exit_request;
  auto requested = exit_request.get_future();
  installer::AppHandle app{{}, {}, [&exit_request](int status) { exit_request.set_value(status); }};

  auto removed = lifecycle::uninstall_tesk(app);
  const auto answered = std::chrono::steady_clock::now();
  if (!removed) {
    std::printf("error: %s\n", removed.error().c_str());
    return 3;
  }
  std::printf("removed\n");
  std::fflush(stdout);
  const int status = requested.get();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
  std::printf("exit requested after %lld\n", static_cast<long long>(waited.count()));
  return status;
}
