// Damaged files: random byte flips (in the header, the allocator pages and the pages in use),
// runs of garbage and truncations of clean, crashed and version-3 files. Each must open into a
// working database or be refused with an error; the process never stops.
#include <random>

#include "damaged_image.h"
#include "recovery_fixture.h"

namespace pelm::test {
namespace {

struct BaseImage {
  const char* name;
  Bytes image;
};

// A file after a workload: closed cleanly, or as a crash in the middle of the session left it.
Bytes base_image(std::uint64_t seed, bool crashed, bool format3) {
  auto disk = SimulatedDisk::create();
  Builder builder;
  builder.create_format3 = format3;
  auto db = builder.create_with_backend(disk->backend());
  EXPECT_TRUE(db);
  Workload workload(seed);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(run(*db, workload.next()));
  if (crashed) return disk->durable_contents();
  db = std::unexpected(DatabaseError::RepairAborted{});  // the close
  return disk->contents();
}

// Offsets worth damaging: the header, the first region's header pages and the data pages the
// file holds (the rest of the file is mostly free pages).
std::size_t pick_offset(std::mt19937_64& rng, std::size_t size) {
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  switch (below(4)) {
    case 0: return below(std::min<std::size_t>(320, size));
    case 1: return below(std::min<std::size_t>(4096 * 131, size));
    case 2: return std::min(size - 1, 4096 * 131 + below(4096 * 64));
    default: return below(size);
  }
}

Bytes damage(const Bytes& base, std::mt19937_64& rng) {
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Bytes image = base;
  switch (below(5)) {
    case 0:  // a few flipped bits
      for (std::size_t i = 0, n = 1 + below(4); i < n; ++i)
        image[pick_offset(rng, image.size())] ^= std::uint8_t(1u << below(8));
      break;
    case 1:  // a few random bytes
      for (std::size_t i = 0, n = 1 + below(16); i < n; ++i)
        image[pick_offset(rng, image.size())] = std::uint8_t(below(256));
      break;
    case 2: {  // a run of garbage
      const std::size_t at = pick_offset(rng, image.size());
      for (std::size_t i = at; i < std::min(image.size(), at + 1 + below(600)); ++i)
        image[i] = std::uint8_t(below(256));
      break;
    }
    case 3:  // truncated anywhere, page-aligned or not
      image.resize(below(2) ? below(image.size()) : below(image.size() / 4096) * 4096);
      break;
    default: {  // the header flags and a slot byte
      image[9] = std::uint8_t(below(8));
      image[64 + 128 * below(2) + below(128)] ^= std::uint8_t(1 + below(255));
      break;
    }
  }
  return image;
}

TEST(DamagedFileTest, AnyDamageOpensIntoAWorkingDatabaseOrIsRefused) {
  const std::vector<BaseImage> bases = {
      {"clean", base_image(1, false, false)},
      {"crashed", base_image(2, true, false)},
      {"version 3 clean", base_image(3, false, true)},
      {"version 3 crashed", base_image(4, true, true)},
  };
  std::mt19937_64 rng(77);
  std::uint64_t cases = 0, opened = 0, committed = 0, reopened = 0;
  for (int round = 0; round < 300; ++round) {
    for (const BaseImage& base : bases) {
      const DamagedOutcome outcome = exercise_image(damage(base.image, rng));
      ++cases;
      opened += outcome.opened;
      committed += outcome.committed;
      reopened += outcome.reopened;
    }
  }
  fmt::print("damaged files: {}, opened {}, committed after the damage {}, opened again after that {}\n", cases, opened,
             committed, reopened);
  // The undamaged images open, commit and reopen.
  for (const BaseImage& base : bases) {
    const DamagedOutcome outcome = exercise_image(base.image);
    EXPECT_TRUE(outcome.opened && outcome.read_all && outcome.committed && outcome.reopened) << base.name;
  }
}

}  // namespace
}  // namespace pelm::test
