// Replays the connection fuzzer's seed corpus, and every case of the hostile-input table
// (the large ones generated here rather than committed), through the fuzz entry point;
// an input that breaks an invariant aborts the test.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "hostile_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kavo::testing {
namespace {

int replay(const std::string& bytes) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(ConnectionFuzzCorpus, EverySeedIsServedOrRefusedCleanly) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KAVO_HTTP_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(replay(bytes), 0);
    ++count;
  }
  EXPECT_GT(count, 40u);
}

TEST(ConnectionFuzzCorpus, EveryHostileCaseIsServedOrRefusedCleanly) {
  for (const auto& tc : hostile_cases()) {
    SCOPED_TRACE(tc.name);
    std::string bytes;
    for (const auto& piece : tc.input) {
      for (std::size_t i = 0; i < piece.repeat; ++i) bytes += piece.bytes;
    }
    EXPECT_EQ(replay(bytes), 0);
  }
}

}  // namespace
}  // namespace kavo::testing
