/*
 * Holds the process hooks behind a mutex-guarded shared pointer, swapped whole on each wiring.
 */
#include "installer/process_hooks.hpp"

#include <mutex>

namespace app {

namespace {

std::mutex hooks_mutex;

std::shared_ptr<const ProcessHooks>& current() {
  static std::shared_ptr<const ProcessHooks> hooks = std::make_shared<const ProcessHooks>();
  return hooks;
}

}  // namespace

void wire_process_hooks(ProcessHooks hooks) {
  auto next = std::make_shared<const ProcessHooks>(std::move(hooks));
  std::lock_guard lock(hooks_mutex);
  current() = std::move(next);
}

// Callers keep the hooks they received even if a later wiring replaces them.
std::shared_ptr<const ProcessHooks> process_hooks() {
  std::lock_guard lock(hooks_mutex);
  return current();
}

}  // namespace app
