#include "shell/runtime.hpp"

#include <algorithm>
#include <thread>

namespace app {
namespace {

std::size_t worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : workers_(worker_count()), blocking_(16) {}

Runtime& Runtime::get() {
  // Never destroyed: tasks may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace app
