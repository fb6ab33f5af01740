#include "runtime/runtime.hpp"

#include <boost/asio/associated_executor.hpp>

#include <algorithm>
#include <memory>
#include <thread>

namespace runtime {

namespace asio = boost::asio;

namespace {

std::size_t worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : workers_(worker_count()) {}

boost::asio::thread_pool::executor_type Runtime::blocking_executor() {
  // Sixteen threads that a start-up without blocking work never needs.
  std::call_once(blocking_started_, [this] { blocking_ = std::make_unique<asio::thread_pool>(16); });
  return blocking_->get_executor();
}

Runtime& Runtime::get() {
  // Never destroyed: tasks may still run while the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// Not itself a coroutine: the caller's co_await suspends in the initiation until the mutex is free.
awaitable<AsyncMutex::Holder> AsyncMutex::acquire() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Holder)>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // A shared holder of the handler, so that the waiter fits a copyable function.
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [this, executor, pending] {
          asio::post(executor, [this, pending] { std::move (*pending)(Holder(this)); });
        };
        std::unique_lock guard(mutex_);
        if (!held_) {
          held_ = true;
          guard.unlock();
          resume();
        } else {
          waiters_.push_back(std::move(resume));
        }
      },
      asio::use_awaitable);
}

void AsyncMutex::release() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed straight to the longest waiter: the mutex stays held, nobody can overtake.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace runtime
