// What the start-up connects the modules to for the life of the process, in one object: where
// events go (every window) and what re-initialises the self-updater after a settings save. Until the
// start-up wires them, and in tests and tools that wire none, events are dropped and a save has
// nothing to re-initialise. The activity gate is not among them: it is the process-wide
// `updater::ACTIVITY`, which every module reaches directly.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace app {

struct ProcessHooks {
  // Receives an event's name and its payload as compact JSON text. Called on the emitting thread,
  // in the order of the calls; must not block and must not throw.
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // Hands the three update settings to the self-updater again; non-zero means it could not start.
  std::function<int(bool check, bool download, bool install)> reinitialise_updater;
};

// Replaces the process's hooks (the start-up; tests). Safe from any thread.
void wire_process_hooks(ProcessHooks hooks);

// The hooks in force; never null. Safe from any thread.
std::shared_ptr<const ProcessHooks> process_hooks();

}  // namespace app
