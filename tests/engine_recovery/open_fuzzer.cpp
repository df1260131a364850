// libFuzzer target of the open path: any bytes, as a whole file or as byte patches over a file
// the engine wrote, must open into a working database or be refused with an error.
//
// Build (clang 19 or later, whose concepts level the standard library's <expected> needs):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 -DPELM_FUZZ=ON
//   cmake --build build-fuzz --target engine_open_fuzzer
//   build-fuzz/tests/engine_recovery/engine_open_fuzzer -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "damaged_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two files to patch: one closed cleanly, one as a crash left it (in use, last commit ordinary).
Bytes make_base(bool crashed) {
  auto disk = pelm::testing::SimulatedDisk::create();
  auto db = pelm::Builder{}.create_with_backend(disk->backend());
  if (!db) __builtin_trap();
  for (int t = 0; t < 6; ++t) {
    auto w = db->begin_write();
    {
      auto table = w->open_table<std::string_view, std::string_view>(t % 2 ? "alpha" : "beta");
      for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(1000 + (i * 7 + t) % 90);
        if (!table->insert(key, std::string(static_cast<std::size_t>(10 + (i * 37) % 900), 'v'))) __builtin_trap();
      }
      if (!table->remove("k1003")) __builtin_trap();
    }
    if (!w->commit()) __builtin_trap();
  }
  if (crashed) return disk->durable_contents();
  db = std::unexpected(pelm::DatabaseError::RepairAborted{});
  return disk->contents();
}

const Bytes& base(bool crashed) {
  static const Bytes clean = make_base(false);
  static const Bytes in_use = make_base(true);
  return crashed ? in_use : clean;
}

}  // namespace

// Input: a whole file when it starts with the magic number; otherwise byte 0 picks the base file
// (bit 0) and a truncation (bit 1, the next 3 bytes give the length), and every following 4 bytes
// are a patch: a 24-bit offset (low byte first, reduced modulo the file length) and a byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kMagic[] = {'p', 'e', 'l', 'm', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  Bytes image;
  if (size >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), data)) {
    image.assign(data, data + size);
  } else if (size > 0) {
    image = base((data[0] & 1) != 0);
    std::size_t at = 1;
    if ((data[0] & 2) != 0 && size >= 4) {
      const std::size_t len = data[1] | (std::size_t{data[2]} << 8) | (std::size_t{data[3]} << 16);
      image.resize(std::min(image.size(), len * 8));
      at = 4;
    }
    for (; at + 4 <= size && !image.empty(); at += 4) {
      const std::size_t offset = data[at] | (std::size_t{data[at + 1]} << 8) | (std::size_t{data[at + 2]} << 16);
      image[offset % image.size()] = data[at + 3];
    }
  }
  (void)pelm::test::exercise_image(std::move(image));
  return 0;
}
