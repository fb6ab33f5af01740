// What the engine's long-lived parts (the self-updater, the self-removal) need of the running
// application: the shell makes one from the web-view framework's application handle. Cheap to copy;
// every copy names the same application. Each member may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace installer {

struct AppHandle {
  // Sends one event to every window; a failed emission is ignored.
  std::function<void(std::string_view event, nlohmann::ordered_json payload)> emit;
  // Posts `work` to the main thread's event loop without waiting for it; false (and `work` is
  // dropped) once the event loop has ended.
  std::function<bool(std::function<void()> work)> post_to_main;
  // Asks the event loop to end, the process then exiting with `status` after the exit handling.
  std::function<void(int status)> exit;
};

}  // namespace installer
