// Real files: the header bytes and the file lock while open and after the close, the slot
// version texts, and child processes killed with SIGKILL while they commit; the parent reopens
// and checks the file against the commits the child acknowledged.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crash_counts.h"
#include "recovery_fixture.h"
#include "util/le.h"

namespace pelm::test {
namespace {

using namespace std::chrono_literals;

class RealFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pelm_recovery_{}_{}", ::getpid(), info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "test.pelm"; }

  std::filesystem::path dir_;
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `flock -n FILE` finds: whether an exclusive lock can be taken right now.
bool can_lock(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

std::uint64_t primary_slot_id(const Bytes& image) {
  const std::size_t slot = 64 + 128 * (image.at(9) & 1);
  return util::load_le64(image.data() + slot + 104);
}

void put(const Database& db, std::string key, std::string value) {
  Txn txn;
  txn.ops.push_back(Op{Op::Kind::Put, "alpha", std::move(key), std::move(value)});
  auto done = run(db, txn);
  ASSERT_TRUE(done) << done.error();
}

TEST_F(RealFileTest, TheHeaderAndTheLockWhileOpenAndAfterTheClose) {
  {
    auto db = Database::create(path());
    ASSERT_TRUE(db) << db.error();
    const Bytes open = read_file(path());
    EXPECT_EQ(open.at(9), 0x06) << "in use, two-phase, slot 0 primary: nothing committed yet";
    EXPECT_FALSE(can_lock(path()));
    auto second = Database::create(path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
    EXPECT_EQ(read_file(path()), open) << "the refused open wrote nothing";
  }
  // The close committed once (the open's own transaction took id 2): id 3, two-phase, in the other slot.
  const Bytes closed = read_file(path());
  EXPECT_EQ(closed.at(9), 0x05);
  EXPECT_EQ(primary_slot_id(closed), 3u);
  EXPECT_TRUE(can_lock(path()));

  {
    auto db = Database::create(path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(read_file(path()).at(9), 0x07);
    put(*db, "a", "1");  // the open took 5, this is 6
    EXPECT_EQ(read_file(path()).at(9) & 0x06, 0x02) << "an ordinary commit is not two-phase";
  }
  const Bytes again = read_file(path());
  EXPECT_EQ(again.at(9) & 0x06, 0x04);
  EXPECT_EQ(primary_slot_id(again), 7u) << "the close's commit";
  EXPECT_TRUE(can_lock(path()));
}

TEST_F(RealFileTest, SlotVersionsOtherThanTwoOrThreeAreRefusedWithTheirTexts) {
  { ASSERT_TRUE(Database::create(path())); }
  const Bytes clean = read_file(path());
  struct Case {
    std::size_t offset;
    std::uint8_t version;
    const char* text;
  };
  for (const Case& c : {Case{64, 1, "Manual upgrade required. Expected file format version 2, but file is version 1"},
                        Case{192, 7, "DB corrupted: Expected file format version <= 3, found 7"}}) {
    Bytes image = clean;
    image[c.offset] = c.version;
    write_file(path(), image);
    auto db = Database::create(path());
    ASSERT_FALSE(db) << c.text;
    EXPECT_EQ(db.error().to_string(), c.text);
    EXPECT_EQ(read_file(path()), image) << "left as it was";
    EXPECT_TRUE(can_lock(path())) << "and unlocked";
  }
}

// A repair that refuses the file runs after the page store exists: the half-built database must
// still write nothing and only release its lock.
TEST_F(RealFileTest, ARefusedRepairLeavesTheFileAsItWasAndUnlocked) {
  // a=1 committed, then a power cut during the next commit's sync that kept only its header.
  auto disk = SimulatedDisk::create();
  Bytes torn;
  bool armed = false;
  {
    auto db = Builder{}.create_with_backend(std::make_unique<SyncObservingBackend>(disk, [&](SimulatedDisk& d) {
      if (armed && torn.empty()) {
        torn = d.power_loss([](const PendingChunk& c) { return c.op == DiskOp::Write && c.offset == 0; });
      }
    }));
    ASSERT_TRUE(db);
    put(*db, "a", "1");
    armed = true;
    put(*db, "a", "2");
  }
  ASSERT_FALSE(torn.empty());
  Bytes two_phase = torn;
  two_phase[9] |= 0x04;  // the fallback to the older slot is then forbidden
  write_file(path(), two_phase);
  auto db = Database::create(path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  EXPECT_EQ(read_file(path()), two_phase);
  EXPECT_TRUE(can_lock(path()));

  // The same file without the flag repairs to a=1.
  write_file(path(), torn);
  auto repaired = Database::create(path());
  ASSERT_TRUE(repaired) << repaired.error();
  auto r = repaired->begin_read();
  auto alpha = r->open_table<Text, Text>("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(*alpha->get("a"), "1");
}

// ---- killed writers ----

// A child that opens the file and runs the workload of `seed`, writing the number of each
// acknowledged commit to `ack_fd`. It never returns.
[[noreturn]] void run_child(const std::filesystem::path& path, std::uint64_t seed, int ack_fd, int txns) {
  auto db = Database::create(path);
  if (!db) ::_exit(2);
  Workload workload(seed);
  std::uint32_t acked = 0;
  for (int i = 0; i < txns; ++i) {
    const Txn txn = workload.next();
    if (!run(*db, txn)) ::_exit(3);
    if (txn.abort) continue;
    ++acked;
    if (::write(ack_fd, &acked, sizeof acked) != sizeof acked) ::_exit(4);
  }
  ::_exit(0);
}

struct Child {
  pid_t pid;
  int acks;
};

Child spawn(const std::filesystem::path& path, std::uint64_t seed, int txns) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(path, seed, fds[1], txns);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// Kills the child (if it still runs) and answers how many commits it acknowledged (`last` when
// the caller already read that many).
std::uint32_t kill_and_count(const Child& child, int* status, std::uint32_t last = 0) {
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, status, 0);
  std::uint32_t value = 0;
  while (::read(child.acks, &value, sizeof value) == sizeof value) last = value;
  ::close(child.acks);
  return last;
}

// The states allowed after `acked` commits of the workload on top of `base`: those commits, or
// one more (the commit in flight).
std::vector<Model> states_after(const Model& base, std::uint64_t seed, std::uint32_t acked) {
  std::vector<Model> states = {base};
  Workload workload(seed);
  while (states.size() < acked + 2) {
    const Txn txn = workload.next();
    if (txn.abort) continue;
    Model next = states.back();
    apply_txn(next, txn);
    states.push_back(std::move(next));
  }
  return {states[acked], states[acked + 1]};
}

TEST_F(RealFileTest, AWriterKilledMidWayReopensThroughARepairWithEveryCommittedRow) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto db = Database::create(path());
    if (!db) ::_exit(2);
    for (std::uint32_t i = 1;; ++i) {
      auto txn = db->begin_write();
      {
        auto t = txn->open_table<std::uint64_t, Text>("rows");
        if (!t->insert(i, std::string(300, 'r'))) ::_exit(3);
      }
      if (!txn->commit()) ::_exit(4);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(fds[1]);
  std::uint32_t acked = 0, value = 0;
  while (acked < 40 && ::read(fds[0], &value, sizeof value) == sizeof value) acked = value;
  int status = 0;
  const std::uint32_t last = kill_and_count(Child{pid, fds[0]}, &status, acked);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was killed, it did not fail";
  ASSERT_GE(last, 40u);

  std::vector<double> progress;
  Builder builder;
  builder.repair_callback = [&](RepairProgress& p) { progress.push_back(p.progress()); };
  auto db = builder.create(path());
  ASSERT_TRUE(db) << db.error();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0) << "reopened through a repair";
  auto r = db->begin_read();
  auto rows = r->open_table<std::uint64_t, Text>("rows");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->len() == last || rows->len() == last + 1) << rows->len() << " rows after " << last << " commits";
  for (std::uint64_t i = 1; i <= last; ++i) EXPECT_EQ(*rows->get(i), std::string(300, 'r')) << i;
}

TEST_F(RealFileTest, WritersKilledAtRandomMomentsLeaveAFileThatHoldsWhatTheyAcknowledged) {
  const std::uint64_t target = kill_target();
  std::mt19937_64 rng(20241);
  // The file exists before the first child: a kill during the creation of a file leaves it
  // without its magic number, which every later open refuses by design.
  { ASSERT_TRUE(Database::create(path())); }
  Model base;
  std::uint64_t kills = 0, repaired = 0, in_flight = 0, finished = 0, failures = 0, acked_total = 0;
  for (std::uint64_t seed = 1; kills < target; ++seed) {
    const Child child = spawn(path(), seed, 400);
    // Most kills land in the first commits; some after many.
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, rng() % 4 == 0 ? 60000 : 15000)(rng));
    std::this_thread::sleep_for(delay);
    int status = 0;
    const std::uint32_t acked = kill_and_count(child, &status);
    ++kills;
    acked_total += acked;
    if (!WIFSIGNALED(status)) {
      ++finished;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed << ": the child failed";
    } else {
      ASSERT_EQ(WTERMSIG(status), SIGKILL) << "seed " << seed << ": the child died by itself";
    }
    const auto states = states_after(base, seed, acked);
    auto outcome = check_recovery([&](const Builder& b) { return b.create(path()); }, {&states[0], &states[1]}, &base);
    if (!outcome) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " killed after " << acked << " commits: " << outcome.error();
      // Go on from whatever the file holds.
      auto db = Database::create(path());
      if (!db) break;
      auto held = read_all(*db);
      if (!held) break;
      base = *held;
      continue;
    }
    if (outcome->repaired) ++repaired;
    if (outcome->state == 1) ++in_flight;
  }
  fmt::print(
      "kills: {} ({} acknowledged commits, {} reopened through a repair, {} kept the commit in flight, "
      "{} children finished first), failures: {}\n",
      kills, acked_total, repaired, in_flight, finished, failures);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace pelm::test
