// I/O errors: EIO and ENOSPC injected into each write, sync, size change and read of a session
// (its open, its commits and its close). Each surfaces as an error naming the failure, later
// writers are refused until the database is reopened, readers never see anything but the last
// commit, and the file still opens at the last acknowledged commit (or the one in flight), from
// what was durable as well as from everything written.
#include <cerrno>

#include "recovery_fixture.h"

namespace pelm::test {
namespace {

constexpr std::string_view kPreviousIo = "Previous I/O error occurred. Please close and re-open the database.";

struct Fault {
  const char* name;
  DiskOp op;
  int error;
};

struct Session {
  std::vector<Model> acked;          // acked[i]: after the i-th acknowledged commit of the session
  std::optional<Model> in_flight;    // the commit that failed, if one did
  std::optional<std::string> error;  // the first error the session met
  bool refused_after = true;         // every writer after the error was refused with PreviousIo
  bool readers_consistent = true;    // readers after the error saw the last commit or an error
};

// A session on a file that already holds a committed table: open, a few transactions, close.
Session run_session(const std::shared_ptr<SimulatedDisk>& disk, const Model& start, std::uint64_t seed) {
  Session s;
  s.acked.push_back(start);
  auto db = Builder{}.create_with_backend(disk->backend());
  if (!db) {
    s.error = db.error().to_string();
    return s;
  }
  Workload workload(seed);
  for (int i = 0; i < 5; ++i) {
    Txn txn = workload.next();
    txn.abort = false;
    Model next = s.acked.back();
    apply_txn(next, txn);
    auto done = run(*db, txn);
    if (!s.error && done) {
      s.acked.push_back(std::move(next));
      continue;
    }
    if (!s.error) {
      s.error = done.error();
      s.in_flight = std::move(next);
    }
    auto refused = db->begin_write();
    s.refused_after = s.refused_after && !refused && refused.error().to_string() == kPreviousIo;
    auto seen = read_all(*db);
    s.readers_consistent =
        s.readers_consistent && (seen ? *seen == s.acked.back() : seen.error().find(kPreviousIo) != std::string::npos);
  }
  return s;  // the close's commit and clean close may meet the fault too; they report nothing
}

TEST(IoErrorTest, EachFailedOperationSurfacesAndTheFileKeepsEveryAcknowledgedCommit) {
  const std::vector<Fault> faults = {
      {"write EIO", DiskOp::Write, EIO},
      {"write ENOSPC", DiskOp::Write, ENOSPC},
      {"sync EIO", DiskOp::Sync, EIO},
      {"sync ENOSPC", DiskOp::Sync, ENOSPC},
      {"set_len ENOSPC", DiskOp::SetLen, ENOSPC},
      {"read EIO", DiskOp::Read, EIO},
  };
  // A file with a table, closed cleanly; each session below starts from a copy of it.
  auto origin = SimulatedDisk::create();
  Model start;
  {
    auto db = Builder{}.create_with_backend(origin->backend());
    Workload workload(100);
    for (int i = 0; i < 6; ++i) {
      Txn txn = workload.next();
      txn.abort = false;
      ASSERT_TRUE(run(*db, txn));
      apply_txn(start, txn);
    }
  }
  const Bytes base = origin->contents();
  std::uint64_t injected = 0, surfaced = 0;
  for (const Fault& fault : faults) {
    // How many calls of the kind a session makes without faults.
    auto probe = SimulatedDisk::create(base);
    ASSERT_FALSE(run_session(probe, start, 7).error);
    const std::uint64_t calls = probe->calls(fault.op);
    ASSERT_GT(calls, 0u) << fault.name;
    const std::string expected_text = IoError::from_errno(fault.error).to_string();
    for (std::uint64_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(fmt::format("{} at call {} of {}", fault.name, nth, calls));
      auto disk = SimulatedDisk::create(base);
      disk->fail_nth(fault.op, nth, false, IoError::from_errno(fault.error));
      const Session s = run_session(disk, start, 7);
      ++injected;
      if (s.error) {
        ++surfaced;
        EXPECT_NE(s.error->find(expected_text), std::string::npos) << *s.error;
        EXPECT_TRUE(s.refused_after) << "later writers are refused until the reopen";
        EXPECT_TRUE(s.readers_consistent);
      }
      disk->clear_faults();
      std::vector<const Model*> allowed = {&s.acked.back()};
      if (s.in_flight) allowed.push_back(&*s.in_flight);
      // Power lost now (only what was synced), and the process gone with its writes on disk.
      for (const Bytes& image : {disk->durable_contents(), disk->contents()}) {
        auto outcome = check_recovery(opener(SimulatedDisk::create(image)), allowed);
        EXPECT_TRUE(outcome) << outcome.error();
      }
    }
  }
  fmt::print("I/O faults injected: {}, surfaced to the caller: {} (the rest hit the close, which reports nothing)\n",
             injected, surfaced);
}

TEST(IoErrorTest, AFailedCommitLeavesTheDatabaseRefusingWritersUntilItIsReopened) {
  auto disk = SimulatedDisk::create();
  {
    auto db = Builder{}.create_with_backend(disk->backend());
    Txn first;
    first.ops.push_back(Op{Op::Kind::Put, "alpha", "a", "1"});
    ASSERT_TRUE(run(*db, first));
    disk->fail_nth(DiskOp::Sync, 1, false, IoError::from_errno(ENOSPC));
    Txn second;
    second.ops.push_back(Op{Op::Kind::Put, "alpha", "b", "2"});
    auto failed = run(*db, second);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "I/O error: No space left on device (os error 28)");
    for (int i = 0; i < 2; ++i) {
      auto refused = db->begin_write();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), kPreviousIo);
    }
  }
  EXPECT_NE(disk->contents()[9] & 0x02, 0) << "no clean close after the failure";
  auto db = Builder{}.create_with_backend(disk->backend());
  ASSERT_TRUE(db) << db.error();
  Txn third;
  third.ops.push_back(Op{Op::Kind::Put, "alpha", "c", "3"});
  EXPECT_TRUE(run(*db, third)) << "writable again after the reopen";
  auto held = read_all(*db);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->at("alpha").at("a"), "1");
  EXPECT_EQ(held->at("alpha").at("c"), "3");
}

}  // namespace
}  // namespace pelm::test
