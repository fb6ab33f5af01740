// The asynchronous run-time: a pool of worker threads running asynchronous commands and background
// tasks as C++20 coroutines, a separate pool for work that blocks a thread (file work, requests that
// wait on another process), and a fair mutex for tasks. Started on first use, lives until the
// process ends; the blocking pool's threads are created only when the first blocking work comes.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace runtime {

using boost::asio::awaitable;

class Runtime {
 public:
  static Runtime& get();

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor();

  // Starts a task; nothing keeps its handle, so nothing can cancel or wait for it.
  template <class Task>
  void spawn(Task&& task) {
    boost::asio::co_spawn(executor(), std::forward<Task>(task), boost::asio::detached);
  }

 private:
  Runtime();
  boost::asio::thread_pool workers_;
  std::once_flag blocking_started_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

// Runs `work` on the blocking pool and resumes the awaiting task with its result; an exception
// thrown by `work` is rethrown in the awaiting task. Callers name the job (and the awaitable) before
// awaiting it: GCC 12 destroys temporaries of a co_await expression twice.
template <class Work>
auto run_blocking(Work work) -> awaitable<decltype(work())> {
  using Result = decltype(work());
  auto resume_on = co_await boost::asio::this_coro::executor;
  // The initiation is a named local of the coroutine frame, not a temporary inside the co_await
  // expression: GCC 12 destroys such temporaries (and what they captured) twice.
  auto initiation = [work = std::move(work), resume_on](auto handler) mutable {
    boost::asio::post(Runtime::get().blocking_executor(),
                      [work = std::move(work), handler = std::move(handler), resume_on]() mutable {
                        std::exception_ptr failure;
                        Result result{};
                        try {
                          result = work();
                        } catch (...) {
                          failure = std::current_exception();
                        }
                        boost::asio::post(resume_on, [handler = std::move(handler), failure,
                                                      result = std::move(result)]() mutable {
                          std::move(handler)(failure, std::move(result));
                        });
                      });
  };
  auto resumed = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, Result)>(std::move(initiation),
                                                                               boost::asio::use_awaitable);
  co_return co_await std::move(resumed);
}

// A mutex for tasks, guarding no data of its own: one holder at a time, waiters admitted strictly
// in the order in which they began to wait. A waiting task yields to the run-time instead of
// blocking its thread.
class AsyncMutex {
 public:
  // Held until release() or destruction.
  class Holder {
   public:
    Holder(Holder&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Holder& operator=(Holder&&) = delete;
    ~Holder() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Holder(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  awaitable<Holder> acquire();

 private:
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;  // each resumes one waiter on its own executor
};

}  // namespace runtime
