// Commits of the embedding cache never stall an I/O worker: with one worker and a cache whose
// data sync waits on a latch, a timer on that worker keeps firing during the write-back of
// embed_cached and during cache.clear.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "page_store/backend.h"
#include "pelm/testing/simulated_disk.h"
#include "standin_process.h"
#include "state.h"
#include "test_state.h"

namespace kavo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kavo::testing::StandinEmbedderd;
using kavo::testing::TempDataDir;
using pelm::testing::SimulatedDisk;

// Holds every data sync while armed, until released (or a safety limit passes, so that a
// failing test ends instead of hanging).
class SyncLatch {
 public:
  // Clearing entered_ here means wait_entered reports only a sync that arrives after this arming,
  // not one left over from an earlier arming.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = false;
  }
  // Clearing armed_ wakes a thread held in pass and lets later syncs go straight through.
  // notify_all is used because pass and wait_entered wait on the same condition variable.
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  // Runs on whichever thread issues the data sync. When armed, it records its arrival, wakes
  // wait_entered, then blocks until release or 20 s, whichever comes first. When unarmed, it
  // returns at once.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return !armed_; });
  }
  // Returns true once a sync has entered since the last arm, or false if `limit` passes first.
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
};

// Forwards each storage call unchanged to the wrapped backend, except that sync_data first passes
// the latch. An armed latch therefore holds a commit inside its data sync, on the thread that
// issued it.
class LatchedBackend : public pelm::StorageBackend {
 public:
  LatchedBackend(std::unique_ptr<pelm::StorageBackend> inner, std::shared_ptr<SyncLatch> latch)
      : inner_(std::move(inner)), latch_(std::move(latch)) {}
  std::string describe() const override { return "latched " + inner_->describe(); }
  std::expected<std::uint64_t, pelm::IoError> len() override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, pelm::IoError> read(std::uint64_t offset, std::size_t len) override {
    return inner_->read(offset, len);
  }
  std::expected<void, pelm::IoError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, pelm::IoError> sync_data(bool eventual) override {
    // The latch comes before the inner sync, so the held commit is not yet durable while the test
    // probes the worker.
    latch_->pass();
    return inner_->sync_data(eventual);
  }
  std::expected<void, pelm::IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<pelm::StorageBackend> inner_;
  std::shared_ptr<SyncLatch> latch_;
};

class NoStall : public ::testing::Test {
 protected:
  // The database sits on the latched simulated disk and becomes the embedding cache of an AppState
  // bound to io_. The worker thread starts last, so nothing runs on io_ before the state exists.
  void SetUp() override {
    auto db = pelm::Builder{}.create_with_backend(std::make_unique<LatchedBackend>(disk_->backend(), latch_));
    ASSERT_TRUE(db);
    auto cache = storage::EmbeddingCache::over(std::move(*db), dir_.path() / "embedding_cache.pelm");
    ASSERT_TRUE(cache);
    auto namespaces = NamespaceManager::open(dir_.path());
    ASSERT_TRUE(namespaces);
    auto client = EmbedderdClient::create(daemon_.url());
    ASSERT_TRUE(client);
    state_ = std::make_shared<AppState>(AppState::with_embedderd_client(
        AppState(1, std::move(*namespaces), "unused", std::move(*cache), ProcClient::standalone(), io_.get_executor()),
        std::make_shared<const EmbedderdClient>(std::move(*client))));
    worker_ = std::thread([this] { io_.run(); });
  }
  // The sync is released first, so a held thread cannot keep run busy. Dropping the work guard
  // then lets run return once queued work is done, and the join waits for that.
  void TearDown() override {
    latch_->release();
    guard_.reset();
    if (worker_.joinable()) worker_.join();
  }

  // Runs `operation` on the one worker and checks that a 5 ms timer there keeps firing while
  // the operation's commit is held in its data sync.
  template <class Operation>
  void expect_timer_fires_during_sync(Operation operation) {
    // Arming before the spawn ensures that the operation's first data sync is the one held.
    latch_->arm();
    // use_future yields a future that becomes ready when the coroutine finishes on the worker. An
    // exception from the coroutine is rethrown by done.get().
    auto done = asio::co_spawn(io_, operation(), asio::use_future);
    // From here a thread sits in the sync. If that thread were the worker, no handler below could
    // run.
    ASSERT_TRUE(latch_->wait_entered(10s)) << "the operation never reached its data sync";

    std::atomic<int> ticks{0};
    auto timer = std::make_shared<asio::steady_timer>(io_);
    // tick re-arms the timer from its own handler, so three ticks need three successive 5 ms waits
    // completed on the worker. ticks is atomic because the test thread polls it.
    std::function<void()> tick = [&, timer] {
      timer->expires_after(5ms);
      timer->async_wait([&](const boost::system::error_code& ec) {
        // A cancelled or failed wait ends the chain without counting.
        if (ec) return;
        if (++ticks < 3) tick();
      });
    };
    // Posting the first tick puts every arm and completion of the timer on the worker, not on this
    // thread.
    asio::post(io_, tick);
    // The loop polls for up to 10 s. Reaching three ticks shows that the worker kept running
    // handlers while the sync was held.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ticks < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GE(ticks.load(), 3) << "the worker was stalled by the sync";
    // The sync is let through only after the ticks are checked, so the operation can now finish
    // and ready its future.
    latch_->release();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
  }

  TempDataDir dir_;
  StandinEmbedderd daemon_;
  std::shared_ptr<SimulatedDisk> disk_ = SimulatedDisk::create();
  std::shared_ptr<SyncLatch> latch_ = std::make_shared<SyncLatch>();
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::thread worker_;
  std::shared_ptr<AppState> state_;
};

TEST_F(NoStall, TheCacheWriteBackRunsOffTheWorker) {
  // The shared_ptr is copied into the coroutine's captures, so the state stays alive for as long
  // as the coroutine runs.
  auto state = state_;
  bool embedded = false;
  const std::vector<std::string> texts = {"one", "two"};
  // (g++ 12 refuses string literals in braced lists inside this coroutine: built outside)
  expect_timer_fires_during_sync([state, &embedded, &texts]() -> asio::awaitable<void> {
    // Both texts are new to the cache, so embed_cached has to write them back, and that commit
    // reaches the held sync.
    embedded = (co_await state->embed_cached(texts, 1)).has_value();
  });
  EXPECT_TRUE(embedded);
  // The count of 2 shows that both embeddings were stored once the sync was released.
  EXPECT_EQ(state_->embedding_cache()->count(), 2u);
}

TEST_F(NoStall, CacheClearRunsOffTheWorker) {
  // The two entries are put before the latch is armed, so their commit passes straight through.
  // The clear then has two entries to remove and a commit of its own to hold.
  state_->embedding_cache()->put_batch(std::vector<std::string>{"a", "b"},
                                       std::vector<std::vector<float>>(2, std::vector<float>(384, 0.5f)), 1);
  auto state = state_;
  std::optional<api::Result> reply;
  expect_timer_fires_during_sync([state, &reply]() -> asio::awaitable<void> {
    reply = co_await api::handle_cache_clear(state, nlohmann::json());
  });
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->dump(), R"({"cleared":true,"entries_removed":2})");
  EXPECT_EQ(state_->embedding_cache()->count(), 0u);
}

}  // namespace
}  // namespace kavo
