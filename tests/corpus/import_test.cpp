// The corpus import over members built here and over the built-in member: parsing, the job
// updates it reports, read faults, a count that fails, and two imports racing for the slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavo/builtin_corpus.h"
#include "member.h"
#include "pelm/database.h"
#include "storage/corpus_import.h"
#include "pelm/testing/simulated_disk.h"
#include "test_files.h"

namespace kavo::storage {
namespace {

namespace fs = std::filesystem;
using kavo::testing::gzip;

// The job entry as the reports leave it.
struct Job {
  std::string status = "running";
  float progress = 0.0f;
  std::string message = "Starting corpus download...";
  std::vector<std::string> messages;
};

// Turns import updates into a Job the way the job entry keeps them. Status and progress change
// only when an update carries them, while every message replaces the current one and is appended
// to the history.
struct Recorder {
  std::mutex mutex;
  Job job;
  ImportReporter reporter() {
    // The lambda captures this, so the Recorder must outlive every call to the reporter; the lock
    // keeps reports ordered if they come from more than one thread.
    return [this](const ImportUpdate& u) {
      std::lock_guard lock(mutex);
      if (u.status) job.status = *u.status;
      if (u.progress_pct) job.progress = *u.progress_pct;
      job.message = u.message;
      job.messages.push_back(u.message);
    };
  }
};

class CorpusImport : public ::testing::Test {
 protected:
  testing::TempDir scratch_{"kavo-corpus-import"};
  // Initialised from scratch_, which must stay declared first, since members are built in
  // declaration order.
  const fs::path dir_ = scratch_.path();
  // The data subdirectory is not created here, so a successful import shows that missing parent
  // directories get created.
  const std::string path_ = (dir_ / "data" / "corpus.pelm").string();
};

TEST_F(CorpusImport, ThreeLineMemberGivesTwoPairs) {
  // Three lines: a CR LF line, a line with no NUL that gives no pair, and a last line without LF
  // whose answer keeps its later NUL, since only the first NUL splits. That gives 2 pairs, ids 0
  // and 1.
  std::string text = std::string("a\0b\r\n", 5) + "no separator\n" + std::string("x\0y\0z", 5);
  auto member = gzip(text);
  CorpusSlot slot;
  Recorder rec;
  auto result = import_corpus(member, path_, slot, rec.reporter());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, 2u);
  ASSERT_NE(slot.published(), nullptr);
  auto entries = slot.published()->get_range(0, 10).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (QAEntry{"a", "b", 0}));
  EXPECT_EQ(entries[1], (QAEntry{"x", std::string("y\0z", 3), 1}));
  EXPECT_EQ(rec.job.status, "completed");
  // Progress is the last value any update carried: 100 on completion, while the failure tests
  // expect 20 for a read fault and 60 for a count or open failure.
  EXPECT_EQ(rec.job.progress, 100.0f);
  ASSERT_EQ(rec.job.messages.size(), 3u);
  EXPECT_EQ(rec.job.messages[0], "Decompressing TriviaQA data...");
  EXPECT_EQ(rec.job.messages[1], "Inserting 2 Q&A pairs into corpus...");
  // The elapsed time varies, so only its shape is checked: whole seconds and exactly one decimal
  // digit.
  EXPECT_TRUE(std::regex_match(rec.job.messages[2], std::regex(R"(Loaded 2 Q&A pairs in \d+\.\ds)")))
      << rec.job.messages[2];
}


// Only a CR right before the LF that ends a line is part of the line ending; lines longer than
// the decoder's buffer arrive whole.
TEST(CorpusParse, LineEndingsAndLongLines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string long_answer(20000, 'x');
  struct Case {
    const char* name;
    std::string text;
    Pairs pairs;
  };
  // A line with no NUL, such as the empty line left by a lone CR before LF, gives no pair; a CR
  // not directly before LF, including one ending an unterminated last line, stays in the answer.
  const Case cases[] = {
      {"CR LF", std::string("a\0b\r\n", 5), {{"a", "b"}}},
      {"CR inside a line", std::string("a\0b\rc\n", 6), {{"a", "b\rc"}}},
      {"two CRs before LF", std::string("a\0b\r\r\n", 6), {{"a", "b\r"}}},
      {"CR ending a last line without LF", std::string("a\0b\nq\0r\r", 8), {{"a", "b"}, {"q", "r\r"}}},
      {"line of a lone CR", std::string("\r\nq\0r\n", 6), {{"q", "r"}}},
      {"empty fields", std::string("\0\n\0a\nb\0\n", 8), {{"", ""}, {"", "a"}, {"b", ""}}},
      {"line longer than the buffer", "q" + std::string(1, '\0') + long_answer + "\nz" + std::string(1, '\0') + "y",
       {{"q", long_answer}, {"z", "y"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_member(gzip(c.text));
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.pairs) << c.name;
  }
}
TEST_F(CorpusImport, ReadFaultsFailAtTwentyAndLeaveTheStoreAlone) {
  std::string good = std::string("q1\0a1\nq2\0a2\n", 12);
  // A gzip member ends with a 4-byte CRC32 and a 4-byte length, so size - 8 is the first CRC byte;
  // flipping it keeps the data readable but fails the check.
  auto crc_flipped = gzip(good);
  crc_flipped[crc_flipped.size() - 8] ^= 0x01;
  auto truncated = gzip(good);
  // Dropping 5 bytes removes the whole length field and one CRC byte, so the stream ends early.
  truncated.resize(truncated.size() - 5);
  // The first line is valid; the 0xff byte in the second question never occurs in UTF-8, so
  // decoding fails partway through.
  auto bad_utf8 = gzip(std::string("q1\0a1\nq\xff\0a\n", 11));
  auto bad_header = gzip(good);
  // Overwrites the first gzip magic byte, so the header is rejected before any data is read.
  bad_header[0] = 0x1e;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> member;
    const char* message;  // empty: any decoder text
  };
  const Case cases[] = {
      {"flipped CRC byte", crc_flipped, "Failed to read line: incorrect data check"},
      {"truncated", truncated, "Failed to read line: unexpected end of file"},
      {"invalid UTF-8", bad_utf8, "Failed to read line: stream did not contain valid UTF-8"},
      {"bad header", bad_header, "Failed to read line: incorrect header check"},
      {"empty", {}, "Failed to read line: unexpected end of file"},
  };
  CorpusSlot slot;
  // The slot already holds an open, empty store, so the import skips opening, and a count of 0
  // after each case shows nothing was inserted, not even a valid line before a bad one.
  slot.lock().fill(CorpusStorage::open(path_).value());
  for (const auto& c : cases) {
    Recorder rec;
    auto result = import_corpus(c.member, path_, slot, rec.reporter());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(rec.job.status, "failed") << c.name;
    EXPECT_EQ(rec.job.progress, 20.0f) << c.name;
    EXPECT_EQ(rec.job.message, c.message) << c.name;
    EXPECT_EQ(slot.count(), 0u) << c.name;
  }
}

TEST_F(CorpusImport, FailedCountInsertsNothing) {
  auto disk = pelm::testing::SimulatedDisk::create();
  pelm::Builder builder;
  // With both caches off, count must read from the simulated disk, so the armed read fault reaches
  // it.
  builder.read_cache_size = 0;
  builder.write_buffer_size = 0;
  CorpusSlot slot;
  {
    auto db = builder.create_with_backend(disk->backend());
    ASSERT_TRUE(db.has_value());
    slot.lock().fill(CorpusStorage::attach("sim.pelm", std::move(*db)).value());
  }
  disk->fail_nth(pelm::testing::DiskOp::Read, 1, true);
  // Checked first, so the test fails plainly if the fault never reaches count instead of passing
  // for another reason.
  ASSERT_FALSE(slot.published()->count().has_value()) << "the fault must reach the count";
  // Taken once the fault is armed, so any write or sync the import makes after its count fails
  // would raise them.
  const auto writes = disk->calls(pelm::testing::DiskOp::Write);
  const auto syncs = disk->calls(pelm::testing::DiskOp::Sync);
  Recorder rec;
  // The slot is already filled, so this path is never opened and its value does not matter.
  auto result = import_corpus(gzip(std::string("q\0a\n", 4)), "unused", slot, rec.reporter());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to count corpus: ")) << result.error();
  EXPECT_EQ(rec.job.status, "failed");
  EXPECT_EQ(rec.job.progress, 60.0f);
  EXPECT_EQ(rec.job.message, result.error());
  EXPECT_EQ(disk->calls(pelm::testing::DiskOp::Write), writes) << "nothing may be written";
  EXPECT_EQ(disk->calls(pelm::testing::DiskOp::Sync), syncs);
}

TEST_F(CorpusImport, OpensTheStoreWhenTheSlotIsEmptyAndReportsAnOpenFailure) {
  // A regular file sits where the store's parent directory must go, so creating the directory
  // fails with the system's not-a-directory text.
  std::ofstream(dir_ / "file") << "x";
  CorpusSlot slot;
  Recorder rec;
  auto result =
      import_corpus(gzip(std::string("q\0a\n", 4)), (dir_ / "file" / "corpus.pelm").string(), slot, rec.reporter());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to open corpus storage: Not a directory (os error 20)");
  EXPECT_EQ(rec.job.status, "failed");
  EXPECT_EQ(rec.job.progress, 60.0f);
  // A failed open leaves the slot empty instead of publishing anything.
  EXPECT_EQ(slot.published(), nullptr);
}

TEST_F(CorpusImport, TwoImportsAtOnceStoreTheBuiltInCorpusOnce) {
  CorpusSlot slot;
  Recorder a, b;
  // Each thread writes only its own result, and join orders those writes before the checks below.
  std::expected<std::uint64_t, std::string> ra, rb;
  std::thread ta([&] { ra = import_corpus(builtin_corpus::member(), path_, slot, a.reporter()); });
  std::thread tb([&] { rb = import_corpus(builtin_corpus::member(), path_, slot, b.reporter()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  EXPECT_EQ(*ra, builtin_corpus::kPairs);
  EXPECT_EQ(*rb, builtin_corpus::kPairs);
  // Both imports report the full count, yet the store holds it once, so the losing import must not
  // insert again.
  EXPECT_EQ(slot.count(), builtin_corpus::kPairs);
  std::string already = "Already loaded " + std::to_string(builtin_corpus::kPairs) + " entries";
  // Exactly one import, neither both nor none, ends with the already-loaded message; != between
  // the two comparisons acts as an exclusive or.
  EXPECT_TRUE((a.job.message == already) != (b.job.message == already)) << a.job.message << " / " << b.job.message;
  // Whichever import wins, a is expected to reach the insert stage, so that announcement comes
  // before any already-loaded outcome.
  EXPECT_EQ(a.job.messages[1], "Inserting " + std::to_string(builtin_corpus::kPairs) + " Q&A pairs into corpus...");
  // Reading 5 entries from the last id returns one, with id kPairs - 1, so the ids run from 0 to
  // kPairs - 1 with nothing stored after them.
  auto last = slot.published()->get_range(builtin_corpus::kPairs - 1, 5).value();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].id, builtin_corpus::kPairs - 1);
}

}  // namespace
}  // namespace kavo::storage
