// Power loss on the in-memory disk: random workloads are cut at every data sync, keeping none,
// all, a random subset or a prefix of the writes since the last sync (torn at page size). Each
// image must open, hold exactly the last acknowledged commit or the one in flight, verify its
// checksums, commit again and survive a clean close. Some images are cut a second time while
// their own recovery runs.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "crash_counts.h"
#include "recovery_fixture.h"

namespace pelm::test {
namespace {

enum class Keep : std::uint8_t { Nothing, Everything, RandomHalf, RandomMost, RandomFew, Prefix };
constexpr std::array kKeeps = {Keep::Nothing,    Keep::Everything, Keep::RandomHalf,
                               Keep::RandomMost, Keep::RandomFew,  Keep::Prefix};

std::string_view keep_name(Keep keep) {
  switch (keep) {
    case Keep::Nothing: return "nothing";
    case Keep::Everything: return "everything";
    case Keep::RandomHalf: return "random half";
    case Keep::RandomMost: return "random 90%";
    case Keep::RandomFew: return "random 10%";
    case Keep::Prefix: return "prefix";
  }
  return "?";
}

// The image a power cut leaves while `disk` is about to sync.
Bytes cut_power(const SimulatedDisk& disk, Keep keep, std::mt19937_64& rng) {
  const auto chunks = disk.pending_chunks();
  const std::size_t prefix = std::uniform_int_distribution<std::size_t>(0, chunks.size())(rng);
  std::size_t seen = 0;
  const auto random_keep = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  return disk.power_loss([&](const PendingChunk&) {
    const std::size_t index = seen++;
    switch (keep) {
      case Keep::Nothing: return false;
      case Keep::Everything: return true;
      case Keep::RandomHalf: return random_keep(0.5);
      case Keep::RandomMost: return random_keep(0.9);
      case Keep::RandomFew: return random_keep(0.1);
      case Keep::Prefix: return index < prefix;
    }
    return false;
  });
}

bool has_magic(const Bytes& image) {
  static constexpr std::array<std::uint8_t, 9> kMagic = {'p', 'e', 'l', 'm', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  return image.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), image.begin());
}

struct Tally {
  std::uint64_t power_losses = 0;
  std::uint64_t during_recovery = 0;
  std::uint64_t repaired = 0;
  std::uint64_t in_flight_kept = 0;
  std::uint64_t failures = 0;
  std::array<std::uint64_t, kKeeps.size()> by_keep{};
};

class PowerLossHarness {
 public:
  // With small_regions the files use regions of 4 to 64 pages, so that they span many regions
  // and commits grow into new regions and shrink whole ones away.
  PowerLossHarness(std::uint64_t seed, Tally& tally, bool small_regions = false)
      : seed_(seed),
        rng_(seed * 7919 + 1),
        workload_(seed, small_regions ? 400 : 160),
        tally_(tally),
        small_regions_(small_regions) {}

  void run(std::uint64_t budget) {
    budget_ = budget;
    auto disk = SimulatedDisk::create();
    const auto backend = [&] {
      return std::make_unique<SyncObservingBackend>(disk, [this](SimulatedDisk& d) { on_sync(d); });
    };
    models_.push_back(std::make_unique<Model>());
    acked_ = models_.back().get();
    for (int session = 0; session < 2 && tally_.power_losses < budget_; ++session) {
      Builder builder;
      builder.create_format3 = seed_ % 4 == 0;  // some files in the format that keeps no allocator pages
      if (small_regions_) builder.region_size = std::uint64_t{1} << (14 + seed_ % 5);
      auto db = builder.create_with_backend(backend());
      ASSERT_TRUE(db) << "seed " << seed_ << ": " << db.error();
      const int txns = 10 + static_cast<int>(workload_.below(20));
      for (int i = 0; i < txns && tally_.power_losses < budget_; ++i) {
        const Txn txn = workload_.next();
        auto next = std::make_unique<Model>(*acked_);
        apply_txn(*next, txn);
        in_flight_ = txn.abort ? nullptr : next.get();
        auto done = pelm::test::run(*db, txn);
        in_flight_ = nullptr;
        ASSERT_TRUE(done) << "seed " << seed_ << ": " << done.error();
        if (!txn.abort) {
          models_.push_back(std::move(next));
          acked_ = models_.back().get();
        }
      }
    }  // each session ends with the close's commit and the clean close, cut like the rest
  }

 private:
  void on_sync(SimulatedDisk& disk) {
    if (tally_.power_losses >= budget_) return;
    // A file whose creation was cut has no magic number and is refused by design.
    if (!has_magic(disk.durable_contents())) return;
    const Keep keep = kKeeps[workload_.below(kKeeps.size())];
    std::vector<const Model*> allowed = {acked_};
    if (in_flight_) allowed.push_back(in_flight_);
    const Bytes image = cut_power(disk, keep, rng_);
    ++tally_.by_keep[static_cast<std::size_t>(keep)];
    check(image, allowed, fmt::format("seed {} sync {} keeping {}", seed_, syncs_++, keep_name(keep)));
    // Now and then the recovery itself is cut too, at one of its own syncs.
    if (workload_.chance(10)) cut_during_recovery(image, allowed, keep);
  }

  void check(const Bytes& image, const std::vector<const Model*>& allowed, const std::string& where) {
    ++tally_.power_losses;
    auto outcome = check_recovery(opener(SimulatedDisk::create(image)), allowed);
    if (!outcome) {
      ++tally_.failures;
      ADD_FAILURE() << where << ": " << outcome.error();
      return;
    }
    if (outcome->repaired) ++tally_.repaired;
    if (outcome->state == 1) ++tally_.in_flight_kept;
  }

  void cut_during_recovery(const Bytes& image, const std::vector<const Model*>& allowed, Keep keep) {
    auto disk = SimulatedDisk::create(image);
    std::vector<Bytes> cuts;
    {
      SyncObservingBackend::Hook hook = [&](SimulatedDisk& d) { cuts.push_back(cut_power(d, keep, rng_)); };
      auto db = Builder{}.create_with_backend(std::make_unique<SyncObservingBackend>(disk, hook));
      if (!db) return;  // reported by the plain check of the same image
    }
    if (cuts.empty()) return;
    ++tally_.during_recovery;
    const std::size_t at = workload_.below(cuts.size());
    check(cuts[at], allowed, fmt::format("seed {} sync {} cut again at recovery sync {}", seed_, syncs_, at));
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  Workload workload_;
  Tally& tally_;
  bool small_regions_;
  std::uint64_t budget_ = 0;
  std::uint64_t syncs_ = 0;
  std::vector<std::unique_ptr<Model>> models_;
  const Model* acked_ = nullptr;
  const Model* in_flight_ = nullptr;
};

void report(const Tally& tally) {
  std::string keeps;
  for (std::size_t i = 0; i < kKeeps.size(); ++i)
    keeps += fmt::format(" {} {},", keep_name(kKeeps[i]), tally.by_keep[i]);
  fmt::print(
      "power losses: {} ({} cut again during their recovery), {} repaired, {} kept the commit in flight, "
      "failures: {}\n  kept:{}\n",
      tally.power_losses, tally.during_recovery, tally.repaired, tally.in_flight_kept, tally.failures, keeps);
}

TEST(PowerLossTest, EveryCutOpensAtTheLastAcknowledgedCommitOrTheOneInFlight) {
  Tally tally;
  const std::uint64_t target = power_loss_target();
  for (std::uint64_t seed = 1; tally.power_losses < target; ++seed) {
    PowerLossHarness(seed, tally).run(target);
    if (HasFatalFailure()) break;
  }
  report(tally);
  EXPECT_EQ(tally.failures, 0u);
  EXPECT_GE(tally.power_losses, target);
}

TEST(PowerLossTest, FilesOfManySmallRegionsToo) {
  Tally tally;
  const std::uint64_t target = power_loss_target() / 4;
  for (std::uint64_t seed = 1; tally.power_losses < target; ++seed) {
    PowerLossHarness(seed, tally, true).run(target);
    if (HasFatalFailure()) break;
  }
  report(tally);
  EXPECT_EQ(tally.failures, 0u);
  EXPECT_GE(tally.power_losses, target);
}

}  // namespace
}  // namespace pelm::test
