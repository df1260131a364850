#pragma once
// The asynchronous runtime: the I/O worker threads run coroutines on one io_context;
// blocking file and database work goes to a separate pool so that no I/O worker
// ever waits on a disk. The root task of the process (start-up and the accept loop)
// runs on a context of its own, driven by the thread that calls Runtime::block_on.
#include <chrono>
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavo {

namespace asio = boost::asio;

struct Config;

// The pool for blocking work; created on first use and kept for the process's life.
asio::thread_pool& blocking_pool();

// Gives the free pages of the allocator and of the storage engine's page pool back to the
// system, after work that took much passing memory (a large request or reply, a background
// job): both would otherwise keep it for the rest of the process's life. The trim walks the
// whole heap, so it runs on the blocking pool, a quarter of a second after the last call: one
// pending trim serves every call made before it starts, so a stream of large requests never
// fills the pool that commits wait on, nor pays for its memory faulting in again after each.
// Safe from any thread.
void release_free_memory();

// Sets up what release_free_memory relies on, once, before the process starts its threads.
// The allocator's thresholds are fixed: a block of 4 MiB or more gets pages of its own, which go
// back when it is freed, and a thread's heap gives back a free top beyond 4 MiB at once. Left to
// itself, glibc raises both after every large block freed (up to 32 and 64 MiB), and malloc_trim
// never shrinks the top of a thread's heap, so each I/O worker that served a large request kept
// tens of MB of it. A threshold the operator set for glibc (GLIBC_TUNABLES, or
// MALLOC_MMAP_THRESHOLD_ / MALLOC_TRIM_THRESHOLD_) is left as set. The pending release's timer is
// made here too, so that the descriptors it takes are there from the start.
void prepare_memory_release(const Config& config);

// Which of the two thresholds prepare_memory_release fixes: those the environment leaves unset.
struct MallocThresholds {
  bool mmap = true;
  bool trim = true;
  bool operator==(const MallocThresholds&) const = default;
};
MallocThresholds thresholds_to_fix(const Config& config);

// Runs fn() on the blocking pool and resumes the awaiting coroutine, on its own
// executor, with fn's result; an exception thrown by fn is rethrown in the coroutine.
//
// The pool thread holds tracked work on the caller's executor until its post back has
// returned: the caller's run() cannot return, and its context cannot be destroyed, while
// the pool thread is still inside that post.
//
// A job that owns its captures (a shared_ptr, a string, a vector...) must be a named
// object, passed by name; run_blocking moves from it. GCC 12 builds a closure written
// inside a co_await expression at one address, copies it bitwise to another and destroys
// both, so an owning capture would be released twice:
//   auto job = [cache = cache_] { cache->put_batch(...); };
//   co_await run_blocking(job);
// A job that captures only references or trivial values may be written in place. The
// job is destroyed on the pool before the coroutine resumes.
template <class F>
asio::awaitable<std::invoke_result_t<std::remove_cvref_t<F>&>> run_blocking(F&& fn) {
  using Job = std::remove_cvref_t<F>;
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Job>,
                "run_blocking: name a job that owns its captures and pass the name (see runtime.h)");
  using R = std::invoke_result_t<Job&>;
  using Slot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  auto executor = co_await asio::this_coro::executor;
  // Named for the same reason: it captures the executor.
  auto initiate = [&fn, executor](auto handler) {
    auto work = asio::make_work_guard(executor);
    asio::post(blocking_pool(),
               [job = Job(std::move(fn)), executor, work = std::move(work), handler = std::move(handler)]() mutable {
                 std::exception_ptr error;
                 Slot result;
                 try {
                   if constexpr (std::is_void_v<R>) {
                     job();
                     result.emplace(true);
                   } else {
                     result.emplace(job());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 // The job's captures go before the caller resumes, never after.
                 { [[maybe_unused]] Job finished(std::move(job)); }
                 asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                   std::move(handler)(error, std::move(result));
                 });
                 work.reset();
               });
  };
  Slot slot = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// The number of I/O worker threads: KAVO_WORKER_THREADS when it holds a positive
// decimal integer, else one per CPU the process may run on (one when that is unknown).
std::size_t worker_thread_count(const Config& config);

// The process's runtime: a context for the root task, driven by the caller of block_on,
// and a multi-threaded context for everything the root task spawns (connection tasks).
//
// Thread-safety: block_on is called from one thread; workers() may be used from any.
// Destruction stops the workers; tasks still suspended there are destroyed without
// being resumed.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& root() { return root_; }
  asio::io_context& workers() { return workers_; }
  std::size_t worker_count() const { return threads_.size(); }

  // Runs task on the calling thread until it completes and returns its result;
  // an exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    asio::co_spawn(root_, std::move(task), [&](std::exception_ptr e, auto... value) {
      error = e;
      if (!e) {
        if constexpr (std::is_void_v<T>) {
          result.emplace(true);
        } else {
          result.emplace(std::move(value)...);
        }
      }
    });
    root_.restart();
    root_.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Stops the workers and joins their threads; tasks left on them are dropped.
  // Idempotent; the destructor calls it.
  void shutdown();

  // Lets the workers run out of work, then shuts down: a blocking step (run_blocking) still
  // on the pool holds work on its caller's executor until its completion has been posted, so
  // once the workers have stopped no pool thread can touch this runtime again. Gives up after
  // `limit` (work that never ends, such as a pending timer) and shuts down all the same; true
  // when the workers ran out of work in time. For fixtures that start background jobs.
  bool finish_work(std::chrono::milliseconds limit);

 private:
  asio::io_context root_;
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kavo
