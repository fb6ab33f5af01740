// The application's asynchronous run-time: a pool of worker threads running the asynchronous
// commands and background tasks as C++20 coroutines, and a separate pool for work that blocks a
// thread (file work, requests that wait on another process). Started on first use, lives until the
// process ends.
#pragma once

#include "installer/operation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace app {

using boost::asio::awaitable;

class Runtime {
 public:
  static Runtime& get();

  boost::asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Starts a task; nothing keeps its handle, so nothing can cancel or wait for it.
  template <class Task>
  void spawn(Task&& task) {
    boost::asio::co_spawn(executor(), std::forward<Task>(task), boost::asio::detached);
  }

 private:
  Runtime();
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

// Runs `work` on the blocking pool and resumes the awaiting task with its result.
template <class Work>
auto run_blocking(Work work) -> awaitable<decltype(work())> {
  using Result = decltype(work());
  auto resume_on = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Result)>(
      [work = std::move(work), resume_on](auto handler) mutable {
        boost::asio::post(Runtime::get().blocking_executor(),
                          [work = std::move(work), handler = std::move(handler),
                           resume_on]() mutable {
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
      },
      boost::asio::use_awaitable);
}

// A mutex for tasks: a waiting task yields to the run-time instead of blocking its thread, and
// waiters get the lock in the order in which they asked. The operation frame's lock serves.
using AsyncMutex = installer::InstallLock;

}  // namespace app
