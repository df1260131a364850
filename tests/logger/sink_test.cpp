/*
 * Tests the logger sink at three levels. The pure helpers map a source name to a directory, a
 * second count to a day file name, and a record to a tab-separated line. The per-source
 * token-bucket RateLimiter is driven by explicit clock values through check_at. The Logger checks
 * each record's size, rate and source before putting it on a bounded queue, and a writer thread
 * files each record under its source's directory in the file of the UTC day it is filed. The
 * StuckWriter fixture jams that writer on a FIFO with no reader, so tests can fill the queue and
 * exercise overflow policies and bounded shutdown. Every Logger test shuts down, explicitly or by
 * dropping the last reference, before reading files, because the writer buffers lines until then.
 */
#include "logger/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace kavo_logger;
using logger_test::eventually;
using logger_test::read_file;
using logger_test::TempDir;
using logger_test::today_file;

// ---- path and line

TEST(SourceDir, MapsPartsToDirectoriesOrRefusesTheSource) {
  // Ok cases compare the resulting directory with dir; the two failure outcomes check which
  // LoggerError alternative comes back, so their dir stays at the empty default.
  enum Outcome { Ok, Invalid, TooDeep };
  struct Case {
    const char* src;
    Outcome outcome;
    const char* dir = "";
  };
  // Dots split a source into parts, one directory per part under the root "/r", and "::" is no
  // separator, so it stays inside one directory name. Three parts is the deepest accepted. An
  // empty part, a slash or a backslash makes the source invalid.
  const Case cases[] = {
      {"kavo_embedder", Ok, "/r/kavo_embedder"},
      {"a.b.c", Ok, "/r/a/b/c"},
      {"kavo_embedder_lib::namespace", Ok, "/r/kavo_embedder_lib::namespace"},
      {"a.b.c.d", TooDeep},
      {"", Invalid},
      {"a..b", Invalid},
      {".a", Invalid},
      {"a.", Invalid},
      {"a/b", Invalid},
      {"a\\b", Invalid},
      {"..", Invalid},
      {"a.b.c.d/e", Invalid},  // an invalid part is reported before the depth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // source_dir returns either the path or an error whose variant value is tested with is<> and
    // read with std::get.
    const auto dir = source_dir("/r", c.src);
    switch (c.outcome) {
      case Ok:
        // On failure the streamed message shows why a source expected to pass was refused.
        ASSERT_TRUE(dir.has_value()) << dir.error().message();
        EXPECT_EQ(*dir, c.dir);
        break;
      case Invalid:
        ASSERT_FALSE(dir.has_value());
        ASSERT_TRUE(dir.error().is<LoggerError::InvalidSrc>());
        // The error hands back the refused source unchanged, so a caller can report it.
        EXPECT_EQ(std::get<LoggerError::InvalidSrc>(dir.error().value).src, c.src);
        break;
      case TooDeep:
        ASSERT_FALSE(dir.has_value());
        ASSERT_TRUE(dir.error().is<LoggerError::SrcTooDeep>());
        // The depth error reports how many parts were found: 4 for "a.b.c.d", one more than
        // allowed.
        EXPECT_EQ(std::get<LoggerError::SrcTooDeep>(dir.error().value).parts, 4u);
        break;
    }
  }
}

// day_file_name turns UTC seconds since the epoch into "MM-DD.log", leaving the year out.
TEST(DayFileName, IsTheUtcMonthAndDay) {
  struct Case {
    std::uint64_t secs;
    const char* name;
  };
  // 1709855999 and 1709856000 sit one second apart across midnight and map to different files. Two
  // years' March 7 share a name because the year is dropped.
  const Case cases[] = {
      {0, "01-01.log"},          {1709769600, "03-07.log"},  // 2024-03-07T00:00:00Z
      {1709855999, "03-07.log"},                             // 2024-03-07T23:59:59Z
      {1709856000, "03-08.log"},                             // the next second is the next day
      {1709164800, "02-29.log"},                             // 2024-02-29, a leap day
      {1740787200, "03-01.log"},                             // 2025-03-01: no leap day in 2025
      {1741305600, "03-07.log"},                             // 2025-03-07: the year plays no part
      {4102444799, "12-31.log"},                             // 2099-12-31T23:59:59Z
  };
  for (const auto& c : cases) EXPECT_EQ(day_file_name(c.secs), c.name) << c.secs;
}

// Tabs become spaces and each line break becomes the literal text [BR]. "\r\n" counts as one
// break, while a lone "\r" or "\n" counts as one each, so "\r\r\n" gives two. Other control bytes
// pass through.
TEST(LineFormat, CleansMessagesAndTags) {
  struct Case {
    const char* message;
    const char* cleaned;
  };
  const Case messages[] = {
      {"x\ty", "x y"},
      {"a\r\nb", "a[BR]b"},
      {"a\rb", "a[BR]b"},
      {"a\n\nb", "a[BR][BR]b"},
      {"a\r\r\nb", "a[BR][BR]b"},
      {"ends in\r", "ends in[BR]"},
      {"\n", "[BR]"},
      {"bell\a and \x1b[0m stay", "bell\a and \x1b[0m stay"},
      {"", ""},
  };
  for (const auto& c : messages) EXPECT_EQ(clean_message(c.message), c.cleaned) << c.message;

  // With no tags the column holds "-", so the tag column is never empty and the five columns stay
  // intact.
  EXPECT_EQ(clean_tags({}), "-");
  // White space and commas inside a tag are removed, because a comma joins the tags.
  EXPECT_EQ(clean_tags({"a b", "c,d"}), "ab,cd");
  // The first tag cleans to nothing but keeps its slot, hence the leading comma.
  EXPECT_EQ(clean_tags({" \t\r\n", "x"}), ",x");  // a tag that cleans to nothing stays
  // Multi-byte UTF-8 white space is stripped just like ASCII white space, while other non-ASCII
  // letters survive, as the next line shows.
  EXPECT_EQ(clean_tags({"n\xc2\xa0"
                        "b\xe2\x80\x83sp\xe3\x80\x80"}),
            "nbsp");  // Unicode white space
  EXPECT_EQ(clean_tags({"caf\xc3\xa9"}), "caf\xc3\xa9");
}

// format_line writes the time passed in, then the record's two numeric fields, the tags and the
// cleaned message, and ends with a newline.
TEST(LineFormat, HasFiveTabSeparatedColumns) {
  // The LogRecord fields are given by position: source, tags, message, the record's seconds, a
  // numeric field printed in the second column, and the level.
  LogRecord record{"src", {}, "hello\tworld\n", 1709814896, 0, 30};
  EXPECT_EQ(format_line(record, 1709814896), "1709814896\t0\t30\t-\thello world[BR]\n");
  LogRecord tagged{"src", {"x y", "z"}, "m", 0, 7, 254};
  // The record's seconds are 0 here, so the line starts with the 42 passed in.
  EXPECT_EQ(format_line(tagged, 42), "42\t7\t254\txy,z\tm\n");
}

// ---- the rate limiter

constexpr std::uint64_t kT = 1'700'000'000;

// As the tests below use them, the arguments are a refill of 100 tokens a second, at most 4096
// tracked sources, a burst of 200, and a run of refusals over 3 seconds leading to a 30-second
// block. The last flag is passed as is.
RateLimiter system_limiter() { return RateLimiter(100.0, 4096, 200, 3, 30, true); }

// Counts how many of `records` back-to-back checks at the same second are Allowed. Each allowed
// check takes a token from the source's bucket.
int allowed(RateLimiter& limiter, std::string_view src, std::uint64_t now, int records) {
  int n = 0;
  for (int i = 0; i < records; ++i) {
    if (limiter.check_at(src, now).outcome == RateDecision::Outcome::Allowed) ++n;
  }
  return n;
}

TEST(RateLimiter, AllowsABurstThenTheRatePerWholeSecond) {
  auto limiter = system_limiter();
  // A fresh bucket holds the burst of 200, so 200 of 250 pass and the next check is Limited.
  EXPECT_EQ(allowed(limiter, "s", kT, 250), 200);
  EXPECT_EQ(limiter.check_at("s", kT).outcome, RateDecision::Outcome::Limited);
  // One whole second adds 100 tokens to the empty bucket.
  EXPECT_EQ(allowed(limiter, "s", kT + 1, 250), 100);
  EXPECT_EQ(allowed(limiter, "s", kT + 2, 50), 50);
  // kT + 2 left 100 - 50 = 50 tokens, and kT + 3 adds 100, so 150 pass.
  EXPECT_EQ(allowed(limiter, "s", kT + 3, 250), 150) << "refill is capped at the burst";
  // Seven seconds would add 700 tokens, but the bucket holds at most the burst of 200.
  EXPECT_EQ(allowed(limiter, "s", kT + 10, 250), 200);
  EXPECT_EQ(allowed(limiter, "other", kT + 10, 250), 200) << "each source has its own bucket";
}

// Each second refills 100 tokens, so every second begins with allowed records even though 400
// checks exceed the rate. No unbroken three-second run of refusals forms, so no check returns
// Blocked.
TEST(RateLimiter, AClockThatNeverStepsBackNeverBlocks) {
  auto limiter = system_limiter();
  for (std::uint64_t s = 0; s < 10; ++s) {
    for (int i = 0; i < 400; ++i) {
      EXPECT_NE(limiter.check_at("busy", kT + s).outcome, RateDecision::Outcome::Blocked) << s;
    }
  }
}

TEST(RateLimiter, ARunOfRefusalsOverThreeSecondsBlocksForThirty) {
  auto limiter = system_limiter();
  using O = RateDecision::Outcome;
  EXPECT_EQ(allowed(limiter, "s", kT, 200), 200);
  // The clock steps back two seconds while the bucket is empty: no refill until it passes kT.
  EXPECT_EQ(limiter.check_at("s", kT - 2).outcome, O::Limited);
  // The clock is behind kT, so the empty bucket gets nothing, and refusals now cover kT - 2 and kT
  // - 1.
  EXPECT_EQ(limiter.check_at("s", kT - 1).outcome, O::Limited);
  // kT is the third second in a row with only refusals, so the source is blocked.
  EXPECT_EQ(limiter.check_at("s", kT).outcome, O::Blocked);
  // The block lasts 30 seconds from kT, so it still holds at kT + 29.
  for (std::uint64_t s : {kT + 1, kT + 15, kT + 29}) EXPECT_EQ(limiter.check_at("s", s).outcome, O::Blocked) << s;
  // Afterwards the source starts again with a full bucket.
  EXPECT_EQ(allowed(limiter, "s", kT + 30, 250), 200);
}

TEST(RateLimiter, ANewSourceBeyondTheLimitEvictsTheLeastRecentlySeen) {
  // A zero rate, at most 3 tracked sources and a burst of 2: each source gets exactly 2 tokens
  // when its bucket is created.
  RateLimiter limiter(0.0, 3, 2, 3, 30, true);  // no refill: a bucket is full only when new
  EXPECT_EQ(allowed(limiter, "a", 1, 3), 2);
  EXPECT_EQ(allowed(limiter, "b", 2, 3), 2);
  EXPECT_EQ(allowed(limiter, "c", 3, 3), 2);
  EXPECT_EQ(allowed(limiter, "a", 4, 1), 0) << "a is seen again, so b is now the oldest";
  // d is a fourth source, so the least recently seen source, b (last seen at 2), is evicted to
  // make room.
  EXPECT_EQ(allowed(limiter, "d", 5, 1), 1);
  // Eviction keeps the number of tracked sources at the limit of 3.
  EXPECT_EQ(limiter.tracked_sources(), 3u);
  EXPECT_EQ(allowed(limiter, "a", 6, 1), 0) << "a was kept";
  // b's bucket is created anew with its 2 tokens, which shows its old, empty bucket was dropped.
  EXPECT_EQ(allowed(limiter, "b", 7, 3), 2) << "b was evicted and comes back with a full bucket";
}

// ---- Logger admission and hand-off

LoggerConfig test_config() {
  LoggerConfig config;
  // Clearing the optional rate limit lets tests log many records from one source without being
  // refused.
  config.rate_limit_per_sec.reset();
  config.channel_capacity = 64;
  return config;
}

// A record time of 0 leaves the stamping to the logger, which then writes the filing time, as the
// next test checks.
LogRecord record(std::string src, std::string message, std::uint8_t level = 30, std::uint32_t secs = 0) {
  return LogRecord{std::move(src), {}, std::move(message), secs, 0, level};
}

TEST(Logger, FilesOneLinePerRecordUnderItsSourceAndToday) {
  TempDir dir;
  // with_overflow returns an expected holding a pointer to the Logger. Drop makes log fail at once
  // when the queue is full.
  auto logger = Logger::with_overflow(dir.path(), test_config(), OverflowPolicy::Drop);
  ASSERT_TRUE(logger.has_value());
  const auto before = logger_test::now_secs();
  // A non-zero record time is written as it is, even though it is long past.
  ASSERT_TRUE((*logger)->log(record("a.b", "x\ty", 30, 1709855999)).has_value());  // stamped 23:59:59 long ago
  ASSERT_TRUE((*logger)->log(record("a.b", "fresh", 254, 0)).has_value());
  ASSERT_TRUE((*logger)->log(record("kavo_embedder_lib::namespace", "ns")).has_value());
  (*logger)->shutdown();
  const auto after = logger_test::now_secs();

  const auto day = today_file();  // the filing time names the file, not the record's time
  const auto lines = read_file(dir / "a" / "b" / day);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines, m, std::regex("1709855999\t0\t30\t-\tx y\n([0-9]+)\t0\t254\t-\tfresh\n")))
      << lines;
  // The record that carried time 0 got the filing time, so the stamp must lie between the clock
  // readings taken before and after.
  const auto stamped = std::stoull(m[1]);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // "::" is no separator, so this source gets a single directory with that name.
  EXPECT_TRUE(read_file(dir / "kavo_embedder_lib::namespace" / day).ends_with("\t0\t30\t-\tns\n"));
}

TEST(Logger, RefusesRecordsInOrderAndCountsEachCause) {
  TempDir dir;
  auto config = test_config();
  // A burst of 1 gives each source one token in its first second, so a second record from the same
  // source is refused.
  config.rate_limit_per_sec = 100;
  config.burst = 1;
  auto logger = *Logger::with_overflow(dir.path(), config, OverflowPolicy::Drop);

  // The limit is 2048 bytes of message before cleaning; 2049 bytes are refused and counted as
  // too_large.
  EXPECT_TRUE(logger->log(record("big", std::string(2049, 'x'))).error().is<LoggerError::MessageTooLarge>());
  EXPECT_EQ(logger->dropped().too_large, 1u);
  EXPECT_EQ(logger->dropped().rate_limited, 0u) << "the size is checked before the rate";

  // 2048 bytes pass, although cleaning makes the line longer.
  EXPECT_TRUE(logger->log(record("fits", std::string(2048, '\n'))).has_value());

  // An invalid source is refused only after it has used its bucket's token.
  EXPECT_TRUE(logger->log(record("a..b", "m")).error().is<LoggerError::InvalidSrc>());
  // The first record from this source spent its single token, so the repeat is refused by rate
  // before its name is checked.
  EXPECT_TRUE(logger->log(record("a..b", "m")).error().is<LoggerError::RateLimited>());
  // A new source gets its own token, passes the rate check, and is then refused for having four
  // parts.
  EXPECT_TRUE(logger->log(record("a.b.c.d", "m")).error().is<LoggerError::SrcTooDeep>());
  auto counts = logger->dropped();
  // The InvalidSrc and SrcTooDeep refusals both count under other.
  EXPECT_EQ(counts.other, 2u);
  EXPECT_EQ(counts.rate_limited, 1u);

  logger->shutdown();
  // After shutdown log refuses every record with AlreadyShutdown, which is counted under other as
  // well (3 in total).
  EXPECT_TRUE(logger->log(record("fits", "late")).error().is<LoggerError::AlreadyShutdown>());
  EXPECT_EQ(logger->dropped().other, 3u);
  logger->shutdown();  // a second call returns at once

  std::string cleaned;
  // Each of the 2048 newlines becomes the four bytes "[BR]", an 8192-byte message column that is
  // still written.
  for (int i = 0; i < 2048; ++i) cleaned += "[BR]";
  const auto lines = read_file(dir / "fits" / today_file());
  EXPECT_TRUE(lines.ends_with("\t0\t30\t-\t" + cleaned + "\n")) << lines.size();
  EXPECT_EQ(lines.find("late"), std::string::npos);
}

// A writer stuck opening a FIFO that nobody reads, so the queue cannot drain.
class StuckWriter : public testing::Test {
 protected:
  // A FIFO stands where the "gate" source's day file would be, so the writer's open for that file
  // blocks until a reader opens the FIFO.
  void SetUp() override {
    std::filesystem::create_directories(dir / "gate");
    fifo = dir / "gate" / today_file();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  void TearDown() override {
    // The descriptor is opened only by release, so tests that never release leave it at -1.
    if (reader >= 0) ::close(reader);
  }
  // Sends one record to the FIFO and waits until the writer has taken it.
  void jam(Logger& logger) {
    // The writer takes this record and then blocks opening the FIFO.
    ASSERT_TRUE(logger.log(record("gate", "first")).has_value());
    // An empty queue means the writer has taken the record and is stuck, so later records stay
    // queued.
    ASSERT_TRUE(eventually([&] { return logger.queued() == 0; }));
  }
  // Gives the FIFO a reader: the writer's open returns and it drains the queue.
  void release() {
    // O_NONBLOCK lets this read-only open of the FIFO return at once, without waiting for the
    // writer.
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
  }
  std::string drain_fifo() {
    std::string text;
    char buffer[4096];
    // On a non-blocking FIFO, read returns 0 once no writer holds it and -1 while a writer holds
    // it but has sent nothing more. Either way the loop returns with only what is already there.
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  TempDir dir;
  std::filesystem::path fifo;
  int reader = -1;
};

// With a capacity of 3, the three queued records fill the queue behind the jammed record, so each
// later log fails at once under Drop.
TEST_F(StuckWriter, AFullQueueDropsAndCountsByLevelWithoutWaiting) {
  auto config = test_config();
  config.channel_capacity = 3;
  auto logger = *Logger::with_overflow(dir.path(), config, OverflowPolicy::Drop);
  jam(*logger);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(logger->log(record("gate", "queued")).has_value());

  struct Case {
    std::uint8_t level;
    // A pointer to member picks the DropCounts field each level must raise.
    std::uint64_t DropCounts::*counter;
  };
  // Level 0 counts as debug, 10 as info, and every other level here (30 and 254) as other.
  const Case cases[] = {
      {0, &DropCounts::debug},
      {10, &DropCounts::info},
      {30, &DropCounts::other},
      {254, &DropCounts::other},
  };
  for (const auto& c : cases) {
    const auto before = logger->dropped().*c.counter;
    EXPECT_FALSE(logger->log(record("gate", "dropped", c.level)).has_value());
    EXPECT_EQ(logger->dropped().*c.counter, before + 1) << int(c.level);
  }
  const auto counts = logger->dropped();
  EXPECT_EQ(counts.debug + counts.info + counts.other, 4u);

  release();
  logger->shutdown();
  const auto text = drain_fifo();
  EXPECT_NE(text.find("\tfirst\n"), std::string::npos);
  // Four lines: the record the writer was stuck on plus the three queued ones. None of the refused
  // records was written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(StuckWriter, TheBlockingPolicyWaitsForRoomInstead) {
  auto config = test_config();
  // A capacity of 1 makes a single queued record fill the queue.
  config.channel_capacity = 1;
  auto logger = *Logger::with_overflow(dir.path(), config, OverflowPolicy::Block);
  jam(*logger);
  ASSERT_TRUE(logger->log(record("gate", "fills the queue")).has_value());

  std::atomic<bool> returned{false};
  // This log finds the queue full and, under Block, waits inside log until the writer takes a
  // record.
  std::thread waiter([&] {
    EXPECT_TRUE(logger->log(record("gate", "waited")).has_value());
    returned = true;
  });
  // After 50 ms the waiter has most likely reached its wait. A false flag then shows log did not
  // return while the queue stayed full.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "a full queue must hold the caller under the blocking policy";
  // Opening the FIFO lets the writer finish its open and drain the queue, which makes room for the
  // waiting record.
  release();
  waiter.join();
  logger->shutdown();
  EXPECT_NE(drain_fifo().find("\twaited\n"), std::string::npos);
  // Under Block nothing was refused, so no drop was counted.
  EXPECT_EQ(logger->dropped().other, 0u);
}

TEST_F(StuckWriter, ABoundedShutdownGivesUpOnAWriterThatCannotFinishAndLeavesItRunning) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int queued;  // records waiting behind the one the writer is stuck on
  };
  // With capacity 8 the shutdown request fits behind the 3 queued records, but the writer never
  // reaches it. With capacity 2 the queue is full, so the request cannot be queued at all.
  const Case cases[] = {
      {"the shutdown is queued but never reached", 8, 3},
      {"the queue is full, so the shutdown cannot even be queued", 2, 2},
  };
  constexpr auto bound = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = test_config();
    config.channel_capacity = c.capacity;
    auto logger = *Logger::with_overflow(dir.path(), config, OverflowPolicy::Drop);
    jam(*logger);
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(logger->log(record("gate", "queued")).has_value());

    const auto start = std::chrono::steady_clock::now();
    // false means the bound ran out before the writer finished.
    EXPECT_FALSE(logger->shutdown_within(bound));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, bound) << "it gave up before its bound";
    EXPECT_LT(waited, bound + std::chrono::seconds(60)) << "a guard against a hang, not a timing check";
    // Giving up still marks the logger shut down, so new records are refused and never queued.
    EXPECT_TRUE(logger->log(record("gate", "late")).error().is<LoggerError::AlreadyShutdown>());
    // The later call does not wait its hour: it returns at once with the first call's outcome,
    // false.
    EXPECT_FALSE(logger->shutdown_within(std::chrono::hours(1))) << "a later call returns at once";
    logger->shutdown();  // so does the unbounded one

    // The detached writer still owns the FIFO: once it can open it, it writes what was queued
    // and ends on its own.
    release();
    std::string text;
    // One line for the record the writer was stuck on plus one for each queued record.
    const auto lines = static_cast<long>(1 + c.queued);
    // drain_fifo reads only what is there now, so it is called repeatedly until every expected
    // line has arrived.
    EXPECT_TRUE(eventually([&] {
      text += drain_fifo();
      return std::count(text.begin(), text.end(), '\n') >= lines;
    }));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
    EXPECT_EQ(text.find("late"), std::string::npos);
    logger.reset();
    ::close(reader);  // the next writer's open blocks again
    // Resetting the descriptor keeps TearDown from closing it a second time.
    reader = -1;
  }
}

TEST(Logger, ABoundedShutdownWritesOutEverythingQueuedBeforeItReturns) {
  TempDir dir;
  auto config = test_config();
  // The capacity exceeds the 3000 records logged, so none is dropped.
  config.channel_capacity = 4096;
  config.flush_interval_ms = 3'600'000;  // no idle write-out: only the shutdown writes the buffers
  auto logger = *Logger::with_overflow(dir.path(), config, OverflowPolicy::Drop);
  const char* sources[] = {"a", "a.b", "c"};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(logger->log(record(sources[i % 3], "line " + std::to_string(i))).has_value());
  }
  // true means everything queued was written out within the bound.
  EXPECT_TRUE(logger->shutdown_within(std::chrono::seconds(60)));
  EXPECT_EQ(logger->queued(), 0u);
  for (const std::filesystem::path& file :
       {dir / "a" / today_file(), dir / "a" / "b" / today_file(), dir / "c" / today_file()}) {
    const auto text = read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000) << file;
  }
  EXPECT_TRUE(read_file(dir / "c" / today_file()).ends_with("\tline 2999\n"));

  EXPECT_TRUE(logger->log(record("a", "late")).error().is<LoggerError::AlreadyShutdown>());
  // The outcome of the first bounded shutdown is kept and returned again, here true, without
  // waiting.
  EXPECT_TRUE(logger->shutdown_within(std::chrono::hours(1))) << "a later call returns at once, with the outcome";
  logger->shutdown();
  EXPECT_EQ(read_file(dir / "a" / today_file()).find("late"), std::string::npos);
}

TEST(Logger, ShutdownFromManyThreadsAtOnceReturnsEverywhere) {
  TempDir dir;
  auto logger = *Logger::with_overflow(dir.path(), test_config(), OverflowPolicy::Drop);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(logger->log(record("s", "line " + std::to_string(i))).has_value());
  std::vector<std::thread> threads;
  // Four threads shut down at once. Each join returns only if no call is left waiting on another.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { logger->shutdown(); });
  for (auto& t : threads) t.join();
  const auto text = read_file(dir / "s" / today_file());
  // The concurrent calls still let the writer write out all 20 queued records.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20) << "everything queued before shutdown is written";
}

TEST(Logger, DroppingTheLastReferenceShutsTheWriterDown) {
  TempDir dir;
  {
    auto logger = *Logger::with_overflow(dir.path(), test_config(), OverflowPolicy::Drop);
    ASSERT_TRUE(logger->log(record("s", "kept")).has_value());
  }
  // Leaving the scope destroyed the last reference, and that shut the logger down and wrote the
  // record out.
  EXPECT_TRUE(read_file(dir / "s" / today_file()).ends_with("\tkept\n"));
}

}  // namespace
