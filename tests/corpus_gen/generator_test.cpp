// The corpus generator: reproducible output, the gzip header's form, and the text's lines,
// checked on a fresh run of the generator and on the member linked into the program.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kavo/builtin_corpus.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using kavo::testing::read_file;

// Inflates one gzip member in 64 KiB passes; adding 16 to MAX_WBITS makes zlib expect a gzip
// header and trailer instead of a zlib wrapper. The loop runs while inflate returns Z_OK and stops
// on Z_STREAM_END or any error. The checks after it then require a clean end with no input left
// over, so a second member or trailing bytes fail the test.
std::string inflate_member(std::string_view member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string text;
  char buffer[1 << 16];
  // zlib takes next_in as a non-const pointer, hence the const_cast; inflate only reads the member
  // bytes.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // The count written in this pass is what avail_out lost: if inflate produced 1000 bytes,
    // avail_out drops from 65536 to 64536 and 1000 bytes are appended.
    text.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // Once inflation ends, any input still unread lies beyond the gzip trailer.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
  inflateEnd(&z);
  return text;
}

// Views the member compiled into the program as chars, so it compares with the generated
// std::string and slices like text.
std::string_view linked_member() {
  auto m = kavo::builtin_corpus::member();
  return {reinterpret_cast<const char*>(m.data()), m.size()};
}

// Each test gets its own temporary directory. dir_ is declared after scratch_, so it is
// initialised from an already constructed TempDir; swapping the two declarations would read the
// path before the directory exists.
class Generator : public ::testing::Test {
 protected:

  // Runs the generator into dir_/name and returns its member bytes.
  std::string generate(const std::string& name) {
    // Arguments are the data directory, the member path and the header path, the same order the
    // refusal tests pass.
    std::string command = std::string(KAVO_CORPUS_GEN_BIN) + " " KAVO_WORDNET_DIR " " +
                          (dir_ / (name + ".gz")).string() + " " + (dir_ / (name + ".h")).string();
    // A failed run is recorded but the read still happens, so the test goes on with whatever file
    // exists.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(dir_ / (name + ".gz"));
  }

  kavo::testing::TempDir scratch_{"kavo-corpus-gen"};
  const fs::path dir_ = scratch_.path();
};

// The runs write under different names, so equal bytes show that nothing run-specific reaches the
// member. Matching the linked member shows that the compiled-in copy is what the current generator
// makes from this data. The size check ties kMemberBytes to that member.
TEST_F(Generator, TwoRunsGiveTheLinkedMemberByteForByte) {
  std::string first = generate("a");
  std::string second = generate("b");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == linked_member());
  EXPECT_EQ(read_file(dir_ / "a.h"), read_file(dir_ / "b.h"));
  EXPECT_EQ(first.size(), kavo::builtin_corpus::kMemberBytes);
}

TEST_F(Generator, RefusesDataWithAWrongCount) {
  // A verb file cut short leaves too few pairs: the build must fail, leaving no output.
  fs::create_directories(dir_ / "wn");
  fs::copy_file(KAVO_WORDNET_DIR "/data.noun", dir_ / "wn" / "data.noun");
  // The cut keeps only the first 100000 bytes. The temporary ofstream is flushed and closed at the
  // end of this statement, before the generator runs.
  std::ofstream(dir_ / "wn" / "data.verb") << read_file(KAVO_WORDNET_DIR "/data.verb").substr(0, 100000);
  std::string command = std::string(KAVO_CORPUS_GEN_BIN) + " " + (dir_ / "wn").string() + " " +
                        (dir_ / "x.gz").string() + " " + (dir_ / "x.h").string() + " 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "x.h"));
}

TEST_F(Generator, RefusesAnEmptyDefinition) {
  fs::create_directories(dir_ / "wn");
  std::string nouns = read_file(KAVO_WORDNET_DIR "/data.noun");
  // Blank out the first synset's gloss.
  std::size_t first = nouns.find("\n0");
  // The gloss follows the first "| " on that line.
  std::size_t bar = nouns.find("| ", first);
  std::size_t end = nouns.find('\n', bar);
  // Keeps "| " and overwrites everything up to the newline with two spaces: with bar at 40 and the
  // newline at 70, characters 42 to 69 (28 of them) become "  ", leaving a definition of
  // whitespace only.
  nouns.replace(bar + 2, end - bar - 2, "  ");
  std::ofstream(dir_ / "wn" / "data.noun") << nouns;
  fs::copy_file(KAVO_WORDNET_DIR "/data.verb", dir_ / "wn" / "data.verb");
  std::string command = std::string(KAVO_CORPUS_GEN_BIN) + " " + (dir_ / "wn").string() + " " +
                        (dir_ / "x.gz").string() + " " + (dir_ / "x.h").string() + " 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x.gz"));
}

TEST(BuiltinMember, HeaderHoldsOnlyTheFileName) {
  std::string_view m = linked_member();
  // More than 32 bytes keeps every offset read below (up to 22) inside the member.
  ASSERT_GT(m.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(m[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(m[1]), 0x8b);
  EXPECT_EQ(m[2], 8) << "DEFLATE";
  // With FNAME as the only flag there is no extra field, so the name starts right after the
  // 10-byte fixed header, at offset 10.
  EXPECT_EQ(static_cast<unsigned char>(m[3]), 0x08) << "FNAME and no other flag";
  // Bytes 4 to 7 are the modification time. The two-run test shows it is fixed, and this check
  // shows it is not left at zero.
  EXPECT_NE(m.substr(4, 4), std::string_view("\0\0\0\0", 4)) << "a fixed, non-zero mtime";
  // The stored name ends in a NUL and does not depend on the output path given to the generator.
  EXPECT_EQ(m.substr(10, 13), std::string_view("triviaqa.txt\0", 13));
}

TEST(BuiltinMember, TextHoldsTheExpectedLines) {
  std::string text = inflate_member(linked_member());
  EXPECT_EQ(text.size(), kavo::builtin_corpus::kTextBytes);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t lines = 0;
  std::size_t longest = 0;
  bool found = false;
  std::string_view rest = text;
  // The NUL is appended as a char. A literal containing "\0" would be cut at the NUL when turned
  // into a std::string from a const char*.
  const std::string wanted = std::string("Which verb means to draw air into, and expel out of, the lungs?") + '\0' +
                             "breathe, take a breath, respire, suspire";
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    // Every line, the last included, must end in '\n'. The ASSERT stops the loop rather than
    // letting find loop on a line with no end.
    ASSERT_NE(lf, std::string_view::npos);
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    ++lines;
    longest = std::max(longest, line.size());
    std::size_t nul = line.find('\0');
    ASSERT_NE(nul, std::string_view::npos) << "line " << lines;
    ASSERT_EQ(line.find('\0', nul + 1), std::string_view::npos) << "line " << lines;
    // Question non-empty: the NUL is not the first character.
    ASSERT_GT(nul, 0u) << "line " << lines;
    // Answer non-empty: at least one byte follows the NUL.
    ASSERT_LT(nul + 1, line.size()) << "line " << lines;
    ASSERT_EQ(line.find('\r'), std::string_view::npos) << "line " << lines;
    found = found || line == wanted;
  }
  EXPECT_EQ(lines, kavo::builtin_corpus::kPairs);
  // The count is pinned both to the header constant and to a literal, so regenerating the header
  // alone cannot change it unnoticed.
  EXPECT_EQ(lines, 92'252u);
  EXPECT_EQ(longest, kavo::builtin_corpus::kLongestLine);
  EXPECT_TRUE(found);
  EXPECT_TRUE(text.starts_with("Who or what is this: "));
}

}  // namespace
