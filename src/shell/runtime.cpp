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

AsyncMutex::AsyncMutex() : slot_(Runtime::get().executor(), 1) {}

awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Lock(this);
}

void AsyncMutex::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace app
