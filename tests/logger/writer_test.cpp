/*
 * Tests the log writer at three levels: WriterState, the bounded channel, and writer_loop.
 * WriterState is driven directly through write_record and then checked by reading the files back.
 * It keeps one buffered, byte-counted file per path, rotates files into numbered generations and
 * closes the least recently written file when too many are open. writer_loop is driven through the
 * Writer fixture, which makes the channel at construction but starts the thread only in start(),
 * so records, flushes and shutdowns can be queued before the loop runs. The channel tests cover
 * ordering, capacity, deadlines and disconnection on either side.
 */
#include "logger/writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/channel.h"
#include "support.h"

namespace {

using namespace kavo_logger;
using logger_test::eventually;
using logger_test::read_file;
using logger_test::TempDir;
using logger_test::write_file;
namespace fs = std::filesystem;

// A 1024-byte buffer keeps the short test lines in memory until a flush, an eviction or the end of
// the state; every other field keeps its LoggerConfig default.
LoggerConfig writer_config() {
  LoggerConfig config;
  config.buffer_size = 1024;
  return config;
}

// A line of exactly `size` bytes, ending in a line feed.
std::string line_of(std::size_t size, char fill = 'x') { return std::string(size - 1, fill) + "\n"; }

// ---- WriterState

TEST(WriterState, CreatesDirectoriesAndBuffersUntilFlushed) {
  TempDir dir;
  WriterState state(dir.path(), writer_config());
  // None of the three directories exists yet, so write_record must create the whole chain before
  // it opens the file.
  const auto path = dir / "a" / "b" / "c" / "03-07.log";
  ASSERT_TRUE(state.write_record(path, "one\n").has_value());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(read_file(path), "") << "a small line waits in the buffer";
  state.flush_all();
  EXPECT_EQ(read_file(path), "one\n");
}

TEST(WriterState, AppendsToAnExistingFileAndCountsFromItsLength) {
  TempDir dir;
  const auto path = dir / "s" / "03-07.log";
  write_file(path, "old line\n");
  {
    WriterState state(dir.path(), writer_config());
    ASSERT_TRUE(state.write_record(path, "new\n").has_value());
    // 13 is the 9 bytes of "old line\n" already on disk plus the 4 bytes of "new\n", so the count
    // includes bytes that are still only buffered.
    EXPECT_EQ(state.tracked_bytes(path), 13u);
  }  // the state writes its buffers out when it ends
  EXPECT_EQ(read_file(path), "old line\nnew\n");
}

TEST(WriterState, SpellingsThatDifferOnlyInSeparatorsShareOneEntry) {
  TempDir dir;
  WriterState state(dir.path(), writer_config());
  const std::string base = dir.path().string();
  // These three spellings differ only in repeated separators and "." components; they map to one
  // open entry whose count is 2 + 2 + 2 = 6.
  ASSERT_TRUE(state.write_record(base + "/s/f.log", "1\n").has_value());
  ASSERT_TRUE(state.write_record(base + "//s///f.log", "2\n").has_value());
  ASSERT_TRUE(state.write_record(base + "/s/./f.log", "3\n").has_value());
  EXPECT_EQ(state.open_files(), 1u);
  EXPECT_EQ(state.tracked_bytes(base + "/s/f.log"), 6u);
}

// Trace with a 64-byte buffer: "small\n" (6 bytes) is buffered; the 64-byte line goes straight to
// the file after those 6, giving 70 bytes. The 63-byte line is buffered. Then 63 + 2 = 65 exceeds
// 64, so the 63 buffered bytes go out first and the file holds 133 bytes.
TEST(WriterState, ALineAsLargeAsTheBufferGoesStraightThroughAfterThePendingBytes) {
  TempDir dir;
  auto config = writer_config();
  config.buffer_size = 64;
  WriterState state(dir.path(), config);
  const auto path = dir / "f.log";
  ASSERT_TRUE(state.write_record(path, "small\n").has_value());
  ASSERT_TRUE(state.write_record(path, line_of(64, 'B')).has_value());
  EXPECT_EQ(read_file(path), "small\n" + line_of(64, 'B'));
  ASSERT_TRUE(state.write_record(path, line_of(63, 'c')).has_value());
  EXPECT_EQ(read_file(path).size(), 70u) << "a line smaller than the buffer is buffered";
  ASSERT_TRUE(state.write_record(path, line_of(2, 'd')).has_value());
  EXPECT_EQ(read_file(path).size(), 70u + 63u) << "a line that does not fit writes the buffer out first";
}

TEST(WriterState, RotationKeepsEightGenerationsWithTheCrossingRecordLast) {
  TempDir dir;
  auto config = writer_config();
  config.max_file_bytes = 100;
  WriterState state(dir.path(), config);
  const auto path = dir / "s" / "03-07.log";
  write_file(rotated_path(path, 9), "beyond the kept count\n");

  // 25-byte lines: every fourth record crosses 100 bytes and ends a generation.
  auto record = [](int i) { return fmt::format("{:04}{}", i, line_of(21)); };
  // Records 0 to 40 give ten full generations of four records plus record 40, which opens a fresh
  // file.
  for (int i = 0; i < 4 * 10 + 1; ++i) ASSERT_TRUE(state.write_record(path, record(i)).has_value());

  for (std::size_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    // For example, n = 1 is the newest generation and ends with record 39, holding 36 to 39; n = 8
    // ends with record 11. The generations holding records 0 to 7 fall past the kept count and are
    // gone.
    const int last = 4 * (10 - static_cast<int>(n)) + 3;  // generation n ended with this record
    EXPECT_EQ(read_file(rotated_path(path, n)), record(last - 3) + record(last - 2) + record(last - 1) + record(last));
  }
  EXPECT_EQ(read_file(rotated_path(path, 9)), "beyond the kept count\n");
  // 25 is record 40 alone. It is still in the buffer, which is why flush_all is needed before the
  // read.
  EXPECT_EQ(state.tracked_bytes(path), 25u) << "the record after a rotation starts a new file";
  state.flush_all();
  EXPECT_EQ(read_file(path), record(40));
}

TEST(WriterState, AFileAlreadyOverTheLimitRotatesAfterItsNextRecord) {
  TempDir dir;
  auto config = writer_config();
  config.max_file_bytes = 100;
  const auto path = dir / "s" / "03-07.log";
  // 150 bytes is already over the 100-byte limit. The count starts from this length, so the very
  // next record crosses the limit and triggers a rotation.
  write_file(path, std::string(150, 'o'));
  write_file(rotated_path(path, 1), "was one\n");
  write_file(rotated_path(path, 3), "was three\n");  // a gap at 2 moves up with the rest
  WriterState state(dir.path(), config);
  ASSERT_TRUE(state.write_record(path, "next\n").has_value());
  EXPECT_FALSE(fs::exists(path));
  // After a rotation the file stays closed; the next record to this path opens it again.
  EXPECT_EQ(state.open_files(), 0u);
  EXPECT_EQ(read_file(rotated_path(path, 1)), std::string(150, 'o') + "next\n");
  EXPECT_EQ(read_file(rotated_path(path, 2)), "was one\n");
  EXPECT_FALSE(fs::exists(rotated_path(path, 3)));
  EXPECT_EQ(read_file(rotated_path(path, 4)), "was three\n");
}

// The limit is 10 bytes and one generation is kept, so every record of 10 or more bytes ends a
// generation.
TEST(WriterState, AFailedFinalRenameIsReturnedAndRetriedAfterTheNextRecord) {
  TempDir dir;
  auto config = writer_config();
  config.max_file_bytes = 10;
  config.max_rotated_files = 1;
  WriterState state(dir.path(), config);
  const auto path = dir / "s" / "03-07.log";
  // A non-empty directory named ".1": deleting it and renaming onto it both fail.
  write_file(fs::path(rotated_path(path, 1)) / "keep", "x");

  // The 11-byte record crosses the limit and the rename onto the directory fails. write_record
  // returns the error instead of a value.
  EXPECT_FALSE(state.write_record(path, "0123456789\n").has_value());
  EXPECT_EQ(state.open_files(), 0u) << "the file is closed before the renames";
  EXPECT_EQ(read_file(path), "0123456789\n") << "and its buffer written out";

  // Reopened, it counts from its length, so the next record tries the rotation again.
  EXPECT_FALSE(state.write_record(path, "again\n").has_value());
  EXPECT_EQ(state.open_files(), 0u);
  // Reopened with 11 bytes on disk, 11 + 6 = 17 is still over the limit, so the rotation is tried
  // again and fails the same way.
  EXPECT_EQ(read_file(path), "0123456789\nagain\n");

  fs::remove_all(rotated_path(path, 1));
  // With the blocking directory removed, the rotation succeeds and moves all three records into
  // generation 1.
  ASSERT_TRUE(state.write_record(path, "third\n").has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(rotated_path(path, 1)), "0123456789\nagain\nthird\n");
}

TEST(WriterState, FilesAndDirectoriesTakeTheDefaultModesLessTheUmask) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "f.log";
  const mode_t saved = ::umask(0);
  {
    WriterState state(dir.path(), writer_config());
    ASSERT_TRUE(state.write_record(path, "x\n").has_value());
    ::umask(027);
    // The umask changes between two writes on the same state, so modes are taken when each
    // directory or file is created, not when the state is built.
    ASSERT_TRUE(state.write_record(dir / "c" / "g.log", "x\n").has_value());
  }
  ::umask(saved);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(dir / "a"), fs::perms::all);
  EXPECT_EQ(mode(dir / "a" / "b"), fs::perms::all);
  EXPECT_EQ(mode(path), fs::perms(0666));
  // Under umask 027, 0777 becomes 0750 for the directory and 0666 becomes 0640 for the file.
  EXPECT_EQ(mode(dir / "c"), fs::perms(0750));
  EXPECT_EQ(mode(dir / "c" / "g.log"), fs::perms(0640));
}

TEST(WriterState, WithoutKeptGenerationsTheSameFileIsReopened) {
  TempDir dir;
  auto config = writer_config();
  config.max_file_bytes = 10;
  config.max_rotated_files = 0;
  WriterState state(dir.path(), config);
  const auto path = dir / "f.log";
  // With no generations kept, each 11-byte record still crosses 10, but no rename happens. The
  // file is reopened and keeps growing: 3 × 11 = 33 bytes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state.write_record(path, "0123456789\n").has_value());
  EXPECT_EQ(read_file(path).size(), 33u);
  EXPECT_FALSE(fs::exists(rotated_path(path, 1)));
}

TEST(WriterState, OpeningOneFileTooManyClosesTheLeastRecentlyWritten) {
  TempDir dir;
  WriterState state(dir.path(), writer_config());  // 128 open files
  auto path = [&](int i) { return dir / fmt::format("s{}", i) / "f.log"; };
  // 129 distinct paths against the limit of 128, so opening path(128) closes path(0), the least
  // recently written.
  for (int i = 0; i <= 128; ++i) ASSERT_TRUE(state.write_record(path(i), "line\n").has_value());

  EXPECT_EQ(state.open_files(), 128u);
  EXPECT_EQ(read_file(path(0)), "line\n") << "the evicted file's buffer was written out";
  EXPECT_EQ(read_file(path(1)), "") << "open files keep their buffers";
  // recency() lists the most recently written path first.
  EXPECT_EQ(state.recency().front(), path(128));
  // A closed path has no entry, so tracked_bytes gives no value rather than a count.
  EXPECT_FALSE(state.tracked_bytes(path(0)).has_value());

  // The closed path reopens in append mode with the right count, evicting the next oldest.
  ASSERT_TRUE(state.write_record(path(0), "again\n").has_value());
  // 11 is the 5 bytes of "line\n" from before the eviction plus the 6 bytes of "again\n".
  EXPECT_EQ(state.tracked_bytes(path(0)), 11u);
  EXPECT_FALSE(state.tracked_bytes(path(1)).has_value());
  EXPECT_EQ(read_file(path(1)), "line\n");
}

TEST(WriterState, RecencyFollowsWritesNotOpens) {
  TempDir dir;
  auto config = writer_config();
  config.max_open_files = 2;
  WriterState state(dir.path(), config);
  ASSERT_TRUE(state.write_record(dir / "a.log", "a\n").has_value());
  ASSERT_TRUE(state.write_record(dir / "b.log", "b\n").has_value());
  // Writing to a again moves it ahead of b, so opening c with the limit of 2 evicts b, not a.
  ASSERT_TRUE(state.write_record(dir / "a.log", "a\n").has_value());
  ASSERT_TRUE(state.write_record(dir / "c.log", "c\n").has_value());
  EXPECT_EQ(state.recency(), (std::vector<fs::path>{dir / "c.log", dir / "a.log"}));
}

TEST(WriterState, FailuresAreReturnedAndLeaveNothingOpen) {
  TempDir dir;
  write_file(dir / "plain", "a file, not a directory\n");
  WriterState state(dir.path(), writer_config());
  // The parent "plain" is a regular file, so the directories cannot be created.
  EXPECT_FALSE(state.write_record(dir / "plain" / "s" / "f.log", "x\n").has_value()) << "the parent is a file";
  fs::create_directories(dir / "isdir");
  EXPECT_FALSE(state.write_record(dir / "isdir", "x\n").has_value()) << "a directory cannot be opened for writing";
  EXPECT_EQ(state.open_files(), 0u);
  // The earlier failures leave the state usable for other paths.
  EXPECT_TRUE(state.write_record(dir / "good.log", "x\n").has_value());
}

// ---- the writer loop, driven through its queue

struct Writer {
  // The receiver is kept aside until start() moves it into the loop thread, so messages sent
  // before start() wait in the queue.
  explicit Writer(const fs::path& root, LoggerConfig config, std::size_t capacity = 64) {
    auto [tx, rx] = bounded_channel<WriterMsg>(capacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    this->root = root;
    this->config = config;
  }
  void start() { thread = std::thread(writer_loop, std::move(*receiver), root, config); }
  void record(const fs::path& path, std::string line) {
    // send blocks while the queue is full; anything but Sent means the receiver is gone.
    ASSERT_EQ(sender->send(WriterMsg{WriterMsg::Record{path, std::move(line)}}), SendStatus::Sent);
  }
  // The loop acknowledges through the promise; the returned future becomes ready once that
  // happens.
  std::future<void> shutdown() {
    std::promise<void> ack;
    auto done = ack.get_future();
    EXPECT_EQ(sender->send(WriterMsg{WriterMsg::Shutdown{std::move(ack)}}), SendStatus::Sent);
    return done;
  }
  ~Writer() {
    sender.reset();
    if (thread.joinable()) thread.join();
  }

  fs::path root;
  LoggerConfig config;
  std::optional<Sender<WriterMsg>> sender;
  std::optional<Receiver<WriterMsg>> receiver;
  std::thread thread;
};

// Everything is queued before the thread starts. The first shutdown drains what follows it,
// including "3\n", and both promises are fulfilled. The join returns without the sender being
// reset, so the loop ends by itself after the shutdown.
TEST(WriterLoop, ShutdownWritesEverythingQueuedAndAcknowledgesEveryShutdown) {
  TempDir dir;
  Writer writer(dir.path(), writer_config());
  const auto path = dir / "s" / "f.log";
  writer.record(path, "1\n");
  writer.record(path, "2\n");
  auto first = writer.shutdown();
  writer.record(path, "3\n");  // still waiting when the drain runs
  auto second = writer.shutdown();
  writer.start();
  writer.thread.join();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(read_file(path), "1\n2\n3\n");
}

TEST(WriterLoop, EndsAndWritesOutWhenEverySenderIsGone) {
  TempDir dir;
  // Both fsync settings must write out the buffered line when the last sender goes.
  for (const bool fsync : {false, true}) {
    auto config = writer_config();
    config.fsync = fsync;
    const auto path = dir / fmt::format("fsync-{}.log", fsync);
    Writer writer(dir.path(), config);
    writer.start();
    writer.record(path, "kept\n");
    // Dropping the only sender disconnects the channel; the loop then writes out its buffers and
    // ends, so the join returns.
    writer.sender.reset();
    writer.thread.join();
    EXPECT_EQ(read_file(path), "kept\n");
  }
}

TEST(WriterLoop, WritesBuffersOutOnFlushAndWhenIdle) {
  TempDir dir;
  auto config = writer_config();
  // With an hour-long interval, only the explicit Flush message can get the line onto disk within
  // eventually's wait.
  config.flush_interval_ms = 3'600'000;  // idle flushing out of the way
  {
    Writer writer(dir.path(), config);
    writer.start();
    writer.record(dir / "flushed.log", "one\n");
    ASSERT_EQ(writer.sender->send(WriterMsg{WriterMsg::Flush{}}), SendStatus::Sent);
    EXPECT_TRUE(eventually([&] { return read_file(dir / "flushed.log") == "one\n"; }));
  }
  config.flush_interval_ms = 0;  // counts as 1 ms
  Writer writer(dir.path(), config);
  writer.start();
  writer.record(dir / "idle.log", "two\n");
  // No Flush is sent here; only the idle flush can write the line out.
  EXPECT_TRUE(eventually([&] { return read_file(dir / "idle.log") == "two\n"; }));
}

TEST(WriterLoop, ReportsAFailedWriteAndGoesOn) {
  TempDir dir;
  write_file(dir / "plain", "x");
  Writer writer(dir.path(), writer_config());
  testing::internal::CaptureStderr();
  writer.start();
  writer.record(dir / "plain" / "f.log", "lost\n");
  writer.record(dir / "ok.log", "kept\n");
  // Waiting for the shutdown acknowledgement ensures both records were handled before stderr is
  // read.
  writer.shutdown().wait();
  writer.thread.join();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("kavo-logger: write failed: ")) << err;
  // One failed record gives exactly one line on stderr, and the loop carries on to the next
  // record.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_file(dir / "ok.log"), "kept\n");
}

TEST(WriterLoop, ReportsAFailureDuringTheDrainAsSuch) {
  TempDir dir;
  write_file(dir / "plain", "x");
  Writer writer(dir.path(), writer_config());
  // The shutdown is queued ahead of the failing record, so that record is handled in the drain and
  // reported with the drain wording.
  auto done = writer.shutdown();
  writer.record(dir / "plain" / "f.log", "lost\n");
  testing::internal::CaptureStderr();
  writer.start();
  writer.thread.join();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("kavo-logger: write failed during drain: ")) << err;
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// ---- the queue

TEST(Channel, IsFirstInFirstOutAndBounded) {
  // Capacity 3: three try_sends fit, and the fourth returns Full instead of blocking.
  auto [tx, rx] = bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(9), SendStatus::Full);
  EXPECT_EQ(tx.queued(), 3u);
  int v = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rx.try_recv(v), RecvStatus::Received);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
  // An empty queue with live senders makes recv_until wait until its 1 ms deadline and return
  // Timeout.
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)), RecvStatus::Timeout);
  // Wrapping around the ring keeps the order.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(tx.try_send(round * 2), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(round * 2 + 1), SendStatus::Sent);
    ASSERT_EQ(rx.try_recv(v), RecvStatus::Received);
    EXPECT_EQ(v, round * 2);
    ASSERT_EQ(rx.try_recv(v), RecvStatus::Received);
    EXPECT_EQ(v, round * 2 + 1);
  }
}

TEST(Channel, DisconnectsWhenEitherSideIsGone) {
  {
    auto [tx, rx] = bounded_channel<std::string>(2);
    // Senders can be copied; the channel counts as disconnected for the receiver only when every
    // copy is gone.
    auto copy = tx;
    ASSERT_EQ(tx.try_send("last words"), SendStatus::Sent);
    { auto gone = std::move(tx); }
    std::string v;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Received) << "a copy still sends";
    { auto gone = std::move(copy); }
    // Even with an hour-long deadline, recv_until returns Disconnected at once once the queue is
    // empty and no sender is left.
    EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + std::chrono::hours(1)), RecvStatus::Disconnected);
  }
  {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    std::thread blocked([&tx] { EXPECT_EQ(tx.send(2), SendStatus::Disconnected); });
    { auto gone = std::move(rx); }
    blocked.join();
    EXPECT_EQ(tx.try_send(3), SendStatus::Disconnected);
  }
}

TEST(Channel, AWaitingSenderResumesWhenTheReceiverTakes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  // The capacity-1 queue is full, so this send waits until the first receive frees the slot; the
  // second receive then gets 2.
  std::thread sender([&tx] { EXPECT_EQ(tx.send(2), SendStatus::Sent); });
  int v = 0;
  ASSERT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + std::chrono::seconds(10)), RecvStatus::Received);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + std::chrono::seconds(10)), RecvStatus::Received);
  EXPECT_EQ(v, 2);
  sender.join();
}

TEST(Channel, ADeadlineSendGivesUpOnlyWhenNoRoomComesInTime) {
  using std::chrono::steady_clock;
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_EQ(tx.send_until(1, steady_clock::now() + std::chrono::hours(1)), SendStatus::Sent) << "room: no wait";
  // The queue is full and no one receives, so the send gives up after its 20 ms deadline with
  // Full.
  EXPECT_EQ(tx.send_until(2, steady_clock::now() + std::chrono::milliseconds(20)), SendStatus::Full);
  EXPECT_EQ(tx.queued(), 1u) << "a send that gave up leaves the queue as it was";

  // One waiting with a far deadline goes in as soon as the receiver takes.
  std::thread waiter(
      [&tx] { EXPECT_EQ(tx.send_until(3, steady_clock::now() + std::chrono::hours(1)), SendStatus::Sent); });
  int v = 0;
  ASSERT_EQ(rx.recv_until(v, steady_clock::now() + std::chrono::seconds(10)), RecvStatus::Received);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(rx.recv_until(v, steady_clock::now() + std::chrono::seconds(10)), RecvStatus::Received);
  EXPECT_EQ(v, 3);
  waiter.join();

  // One waiting when the receiver goes is told so at once, not at its deadline.
  ASSERT_EQ(tx.try_send(4), SendStatus::Sent);
  std::thread blocked(
      [&tx] { EXPECT_EQ(tx.send_until(5, steady_clock::now() + std::chrono::hours(1)), SendStatus::Disconnected); });
  { auto gone = std::move(rx); }
  blocked.join();
}

}  // namespace
