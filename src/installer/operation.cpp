#include "installer/operation.hpp"

#include "catalog/catalog.hpp"
#include "installer/events.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace installer {

namespace asio = boost::asio;

// Not itself a coroutine: the caller's co_await suspends in the initiation until the lock is free.
asio::awaitable<InstallLock::Holder> InstallLock::acquire() {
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

void InstallLock::release() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed straight to the longest waiter: the lock stays held, nobody can overtake.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

asio::awaitable<OperationOutcome> run_operation(InstallLock& lock, std::string product_id, Pipeline pipeline,
                                                UpdateActivity& gate) {
  auto begun = gate.begin();
  if (!begun) co_return std::unexpected(begun.error());
  std::optional<OperationGuard> guard(std::move(*begun));
  if (!catalog::valid_product_id(product_id)) co_return std::unexpected(std::string(INVALID_PRODUCT_ID));

  emit(product_id, "queued", 0, "Waiting in install queue");
  // The guard stays held while waiting, so a queued operation already holds off a restart.
  std::optional<InstallLock::Holder> held(co_await lock.acquire());
  OperationOutcome outcome = co_await pipeline();
  if (!outcome) emit(product_id, "failed", 0, outcome.error());
  held.reset();   // the install lock first,
  guard.reset();  // then the guard, which stamps the end of the activity
  co_return outcome;
}

}  // namespace installer
