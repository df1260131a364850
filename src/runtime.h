#pragma once
// The asynchronous runtime: the I/O worker threads run coroutines on one io_context;
// blocking file and database work goes to a separate pool so that no I/O worker
// ever waits on a disk.
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo {

namespace asio = boost::asio;

// The pool for blocking work; created on first use and kept for the process's life.
asio::thread_pool& blocking_pool();

// Runs fn() on the blocking pool and resumes the awaiting coroutine, on its own
// executor, with fn's result; an exception thrown by fn is rethrown in the coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  auto executor = co_await asio::this_coro::executor;
  Slot slot = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
      [&fn, executor](auto handler) {
        asio::post(blocking_pool(), [fn = std::move(fn), executor, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          Slot result;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

}  // namespace kavo
