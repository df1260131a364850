// The bytes of a database file as the engine writes them, read back by an independent decoder:
// nothing here uses the engine's own page readers, record codecs or checksum code. The decoder
// follows the super-header to the user catalog and the system catalog, walks every leaf and
// branch page by its byte layout, recomputes every page checksum with XXH3-128 and compares it
// with the one the parent (or the root header) holds, decodes every table definition record field
// by field, and checks that each table's pages hold exactly the entries written, in key order.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pelm/database.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using U128 = unsigned __int128;

// Reads `width` bytes as a little-endian number. A read past the end records a failure and returns
// 0, so decoding continues and reports further differences.
std::uint64_t le(const Bytes& b, std::size_t at, std::size_t width) {
  EXPECT_LE(at + width, b.size()) << "read past the bytes at " << at;
  if (at + width > b.size()) return 0;
  std::uint64_t v = 0;
  // Runs from the highest byte down, shifting each one in below the previous: bytes 34 12 at width
  // 2 give 0x1234.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}
// The low 64 bits come first in the bytes, then the high 64 bits.
U128 le128(const Bytes& b, std::size_t at) { return (U128(le(b, at + 8, 8)) << 64) | le(b, at, 8); }
// A bad range records a failure and yields empty bytes instead of reading outside the vector.
Bytes slice(const Bytes& b, std::size_t start, std::size_t end) {
  EXPECT_LE(start, end);
  EXPECT_LE(end, b.size());
  if (start > end || end > b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
}
// Hashes only the first len bytes, the used part of a page. The halves are packed the same way
// le128 packs a stored checksum, so the two compare directly.
U128 xxh3(const Bytes& b, std::size_t len) {
  const XXH128_hash_t h = XXH3_128bits(b.data(), len);
  return (U128(h.high64) << 64) | h.low64;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes u64_bytes(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// A tree root as stored: packed page number, 128-bit checksum, entry count.
struct Root {
  std::uint64_t page;
  U128 checksum;
  std::uint64_t length;
};
// A root takes 32 bytes: the page number at +0, the 16-byte checksum at +8 and the entry count at
// +24.
Root root_at(const Bytes& b, std::size_t at) { return Root{le(b, at, 8), le128(b, at + 8), le(b, at + 24, 8)}; }

using Entries = std::vector<std::pair<Bytes, Bytes>>;
using Order = std::function<bool(const Bytes&, const Bytes&)>;  // strictly less

// std::vector comparison is lexicographic over uint8_t, so bytes compare unsigned and a proper
// prefix sorts first.
bool bytes_less(const Bytes& a, const Bytes& b) { return a < b; }  // unsigned bytes, shorter prefix first
// Compares as numbers: 256 (bytes 00 01 ...) sorts after 1 (bytes 01 00 ...), the reverse of their
// byte order.
bool u64_less(const Bytes& a, const Bytes& b) { return le(a, 0, 8) < le(b, 0, 8); }

// The file, addressed by packed page numbers.
class FileImage {
 public:
  // Super-header fields are the page size at 12, the region header page count at 16 and the region
  // data page capacity at 20, each a u32. Bit 0 of byte 9 picks which of the two 128-byte slots,
  // at 64 or 192, is primary.
  explicit FileImage(Bytes bytes) : bytes_(std::move(bytes)) {
    page_size_ = static_cast<std::uint32_t>(le(bytes_, 12, 4));
    region_header_pages_ = static_cast<std::uint32_t>(le(bytes_, 16, 4));
    region_max_data_pages_ = static_cast<std::uint32_t>(le(bytes_, 20, 4));
    const std::size_t primary = bytes_.at(9) & 1;
    slot_ = slice(bytes_, 64 + 128 * primary, 64 + 128 * (primary + 1));
  }

  // The presence byte is at 1 + which, and the three roots follow at 8, 40 and 72, 32 bytes each.
  std::optional<Root> slot_root(std::size_t which) const {  // 0 data, 1 system, 2 freed
    if (slot_.at(1 + which) == 0) return std::nullopt;
    return root_at(slot_, 8 + 32 * which);
  }

  // The block of a packed page number: index in bits 0-19 (masked by the order), region in bits
  // 20-39, order in bits 59-63.
  Bytes page(std::uint64_t packed) const {
    const std::uint64_t order = packed >> 59;
    const std::uint64_t region = (packed >> 20) & 0xFFFFF;
    // For order o the block is 2^o pages and the index keeps 20 − o bits; for example, order 2
    // masks the index with 0x3FFFF.
    const std::uint64_t index = packed & (0xFFFFFull >> order);
    // The mask 2^59 − 2^40 covers exactly bits 40 to 58, which must be zero.
    EXPECT_EQ(packed & ((std::uint64_t{1} << 59) - (std::uint64_t{1} << 40)), 0u) << "bits 40-58 of a page number";
    // Each region is its header pages plus its full data capacity, so region r starts at a fixed
    // offset whatever it holds.
    const std::uint64_t region_size = std::uint64_t{region_header_pages_ + region_max_data_pages_} * page_size_;
    const std::uint64_t length = std::uint64_t{page_size_} << order;
    // Skips the first page (the super-header), then r whole regions, then the region's header
    // pages, then index blocks of this order. With 4096-byte pages, region 0, order 1 and index 3,
    // the offset is 4096 + header pages × 4096 + 3 × 8192.
    const std::uint64_t offset =
        page_size_ + region * region_size + std::uint64_t{region_header_pages_} * page_size_ + index * length;
    return slice(bytes_, offset, offset + length);
  }

  std::uint32_t page_size() const { return page_size_; }
  // The primary slot's transaction id is a u64 at slot offset 104, right after the three roots.
  std::uint64_t transaction_id() const { return le(slot_, 104, 8); }

 private:
  Bytes bytes_;
  Bytes slot_;
  std::uint32_t page_size_ = 0;
  std::uint32_t region_header_pages_ = 0;
  std::uint32_t region_max_data_pages_ = 0;
};

// Walks one tree by the leaf and branch layouts; every page must match the checksum its parent
// holds for it, and every key must lie within its separators.
class TreeReader {
 public:
  // An empty width means variable width, read through the page's offset tables. `less` is the
  // table's key order, used for the bound and ordering checks.
  TreeReader(const FileImage& file, std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width,
             Order less)
      : file_(file), key_width_(key_width), value_width_(value_width), less_(std::move(less)) {}

  // Starts at the root with no bound on either side; the number of entries found must equal the
  // count in the root header.
  Entries read(const Root& root) {
    Entries out;
    walk(root.page, root.checksum, std::nullopt, std::nullopt, out, 1);
    EXPECT_EQ(out.size(), root.length) << "entry count of the root header";
    return out;
  }
  // Counts every page visited, over all read calls on this reader.
  std::size_t pages() const { return pages_; }
  std::size_t multi_page_blocks() const { return multi_page_blocks_; }

 private:
  void walk(std::uint64_t packed, U128 expected, const std::optional<Bytes>& low, const std::optional<Bytes>& high,
            Entries& out, int depth) {
    // The depth cap ends the recursion if page numbers loop; a failed ASSERT returns from this
    // call only.
    ASSERT_LE(depth, 64);
    ++pages_;
    const Bytes page = file_.page(packed);
    ASSERT_GE(page.size(), file_.page_size());
    if (page.size() > file_.page_size()) ++multi_page_blocks_;
    ASSERT_EQ(page[1], 0) << "reserved byte 1";
    // This is the pair count for a leaf and the key count for a branch; zero is rejected for both.
    const std::size_t count = le(page, 2, 2);
    ASSERT_GT(count, 0u);
    // A key must be strictly above the lower separator and at most the upper one, because a key
    // equal to a separator lives in the child on its left.
    auto in_bounds = [&](const Bytes& key) {
      if (low && !less_(*low, key)) return false;
      if (high && less_(*high, key)) return false;
      return true;
    };

    // A leaf (kind 1) has 4 header bytes, then key end offsets and value end offsets (each table
    // present only for variable width, at 4 bytes per pair), then all keys, then all values.
    // Offsets are absolute within the page.
    if (page[0] == 1) {
      const std::size_t n = count;
      const std::size_t key_offsets = 4;
      const std::size_t value_offsets = key_offsets + (key_width_ ? 0 : 4 * n);
      const std::size_t key_start = value_offsets + (value_width_ ? 0 : 4 * n);
      std::vector<std::size_t> key_ends(n), value_ends(n);
      for (std::size_t i = 0; i < n; ++i) {
        // For example, with 8-byte keys, variable values and n = 2: key_start = 4 + 0 + 8 = 12,
        // and the keys end at 20 and 28.
        key_ends[i] = key_width_ ? key_start + (i + 1) * *key_width_ : le(page, key_offsets + 4 * i, 4);
      }
      // Values start where the last key ends.
      const std::size_t value_start = key_ends[n - 1];
      for (std::size_t i = 0; i < n; ++i) {
        value_ends[i] = value_width_ ? value_start + (i + 1) * *value_width_ : le(page, value_offsets + 4 * i, 4);
      }
      const std::size_t end = value_ends[n - 1];
      ASSERT_LE(end, page.size());
      // The checksum covers bytes 0 up to the end of the last value, not the rest of the block.
      EXPECT_EQ(xxh3(page, end), expected) << "leaf checksum";
      for (std::size_t i = 0; i < n; ++i) {
        Bytes key = slice(page, i == 0 ? key_start : key_ends[i - 1], key_ends[i]);
        Bytes value = slice(page, i == 0 ? value_start : value_ends[i - 1], value_ends[i]);
        EXPECT_TRUE(in_bounds(key)) << "leaf key outside its separators";
        // `out` collects entries across all leaves in walk order, so this also checks order across
        // page boundaries.
        if (!out.empty()) {
          EXPECT_TRUE(less_(out.back().first, key)) << "keys out of order";
        }
        out.emplace_back(std::move(key), std::move(value));
      }
      return;
    }

    ASSERT_EQ(page[0], 2) << "page kind";
    const std::size_t k = count;
    EXPECT_EQ(le(page, 4, 4), 0u) << "reserved bytes 4-7";
    const std::size_t checksums = 8;
    // Checksums for k + 1 children take 16(k + 1) bytes from 8, ending at 24 + 16k. The page
    // numbers take 8(k + 1) more, ending at 32 + 24k, where the key offset table or the keys
    // start.
    const std::size_t children = 24 + 16 * k;
    const std::size_t key_offsets = 32 + 24 * k;
    const std::size_t key_start = key_offsets + (key_width_ ? 0 : 4 * k);
    std::vector<std::size_t> key_ends(k);
    for (std::size_t i = 0; i < k; ++i) {
      key_ends[i] = key_width_ ? key_start + (i + 1) * *key_width_ : le(page, key_offsets + 4 * i, 4);
    }
    const std::size_t end = key_ends[k - 1];
    ASSERT_LE(end, page.size());
    // For a branch the checksum covers bytes 0 up to the end of the last key.
    EXPECT_EQ(xxh3(page, end), expected) << "branch checksum";
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < k; ++i) {
      keys.push_back(slice(page, i == 0 ? key_start : key_ends[i - 1], key_ends[i]));
      EXPECT_TRUE(in_bounds(keys.back())) << "separator outside its bounds";
      if (i > 0) {
        EXPECT_TRUE(less_(keys[i - 1], keys[i])) << "separators out of order";
      }
    }
    for (std::size_t i = 0; i <= k; ++i) {
      // Child i gets the checksum and page number in slot i and is bounded by separators i − 1 and
      // i; the first and last children inherit this page's own bounds.
      walk(le(page, children + 8 * i, 8), le128(page, checksums + 16 * i), i == 0 ? low : std::optional(keys[i - 1]),
           i == k ? high : std::optional(keys[i]), out, depth + 1);
    }
  }

  // This is a reference, so the FileImage must outlive the reader.
  const FileImage& file_;
  std::optional<std::uint32_t> key_width_;
  std::optional<std::uint32_t> value_width_;
  Order less_;
  std::size_t pages_ = 0;
  std::size_t multi_page_blocks_ = 0;
};

// A table definition record, decoded field by field from its stored offsets.
struct Definition {
  std::uint8_t kind;
  std::uint64_t length;
  std::optional<Root> root;
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  std::uint32_t key_alignment;
  std::uint32_t value_alignment;
  Bytes key_type;    // stored form: classification byte, then the name
  Bytes value_type;  // the same, to the end of the record
};
// Fixed offsets: kind at 0, entry count at 1, root presence at 9 with the root at 10, key width
// presence at 42 with the width at 43, value width presence at 47 with the width at 48, alignments
// at 52 and 56, key type length at 60, and type bytes from 64.
Definition decode_definition(const Bytes& r) {
  Definition d{};
  d.kind = r.at(0);
  d.length = le(r, 1, 8);
  if (r.at(9) != 0) d.root = root_at(r, 10);
  if (r.at(42) != 0) d.key_width = static_cast<std::uint32_t>(le(r, 43, 4));
  if (r.at(47) != 0) d.value_width = static_cast<std::uint32_t>(le(r, 48, 4));
  d.key_alignment = static_cast<std::uint32_t>(le(r, 52, 4));
  d.value_alignment = static_cast<std::uint32_t>(le(r, 56, 4));
  const std::size_t l = le(r, 60, 4);
  d.key_type = slice(r, 64, 64 + l);
  d.value_type = slice(r, 64 + l, r.size());
  // Absent parts are written as zeros.
  if (!d.root) {
    EXPECT_EQ(slice(r, 10, 42), Bytes(32, 0));
  }
  if (!d.key_width) {
    EXPECT_EQ(le(r, 43, 4), 0u);
  }
  if (!d.value_width) {
    EXPECT_EQ(le(r, 48, 4), 0u);
  }
  return d;
}
// A classification byte 0x01 is followed by the name bytes; the fill value survives only in byte
// 0.
Bytes internal(std::string_view name) {
  Bytes b(1 + name.size(), 0x01);
  std::copy(name.begin(), name.end(), b.begin() + 1);
  return b;
}

struct Expected {
  std::string name;
  std::string key_type;
  std::optional<std::uint32_t> key_width;
  std::string value_type;
  std::optional<std::uint32_t> value_width;
  Order less;
  // The map is built with the table's own order, so iterating it yields entries in the order the
  // tree must hold them.
  std::map<Bytes, Bytes, Order> entries;
};

class FileFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep separate runs apart, and leftovers are removed before the
    // directory is created again.
    dir_ = std::filesystem::temp_directory_path() / ("pelm_format_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Bytes file_bytes() const {
    std::ifstream in(dir_ / "test.pelm", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(FileFormatTest, EveryPageAndRecordIsInTheStoredFormat) {
  std::map<std::string, Expected> tables;
  auto expect = [&](std::string name, std::string kt, std::optional<std::uint32_t> kw, std::string vt,
                    std::optional<std::uint32_t> vw, Order less) -> Expected& {
    // The map nodes never move, so the returned reference stays valid while further tables are
    // added.
    auto [it, _] = tables.emplace(name, Expected{name, kt, kw, vt, vw, less, std::map<Bytes, Bytes, Order>(less)});
    return it->second;
  };
  // qa keys are u64 values in numeric order, so they need u64_less rather than byte order.
  Expected& qa = expect("qa", "u64", 8, "&str", std::nullopt, u64_less);
  Expected& counter = expect("counter", "&str", std::nullopt, "u64", 8, bytes_less);
  Expected& docs = expect("docs", "&str", std::nullopt, "&str", std::nullopt, bytes_less);
  Expected& cache = expect("embedding_cache", "&[u8]", std::nullopt, "&[u8]", std::nullopt, bytes_less);
  // kvs_meta is only opened and vectors ends up empty, so both are expected with no entries and no
  // root.
  expect("kvs_meta", "&str", std::nullopt, "&[u8]", std::nullopt, bytes_less);
  expect("vectors", "&str", std::nullopt, "&[u8]", std::nullopt, bytes_less);

  // A fixed seed makes the keys, values and removals the same on every run.
  std::mt19937 rng(11);
  auto random_text = [&](std::size_t len) {
    std::string s(len, 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  {
    auto db = pelm::Database::create(dir_ / "test.pelm");
    ASSERT_TRUE(db.has_value()) << db.error();
    // Three commits: the later ones overwrite, grow and remove entries on pages written before,
    // committed or not, so that in-place edits, rebuilds, splits and merges all reach the file.
    for (int round = 0; round < 3; ++round) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value()) << txn.error();
      {
        auto t = txn->open_table<std::uint64_t, std::string_view>("qa");
        ASSERT_TRUE(t.has_value()) << t.error();
        for (int i = 0; i < 1500; ++i) {
          // 4000 possible keys spaced by 1000003 reach about 4 × 10^9, beyond 32 bits; repeated
          // draws overwrite earlier entries.
          const std::uint64_t key = rng() % 4000 * 1000003;
          // From the second round about a third of draws remove the key, whether it exists or not,
          // and the expected map mirrors this with erase.
          if (round > 0 && rng() % 3 == 0) {
            ASSERT_TRUE(t->remove(key).has_value());
            qa.entries.erase(u64_bytes(key));
            continue;
          }
          // One value in ten is 300 to 3299 bytes; the rest are under 80.
          const std::string value = random_text(rng() % 10 == 0 ? 300 + rng() % 3000 : rng() % 80);
          ASSERT_TRUE(t->insert(key, value).has_value());
          qa.entries[u64_bytes(key)] = text(value);
        }
      }
      {
        auto t = txn->open_table<std::string_view, std::uint64_t>("counter");
        ASSERT_TRUE(t.has_value());
        // The value is overwritten each round, so the final one is 102.
        ASSERT_TRUE(t->insert("next_id", 100 + round).has_value());
        counter.entries[text("next_id")] = u64_bytes(100 + round);
      }
      {
        auto t = txn->open_table<std::string_view, std::string_view>("docs");
        ASSERT_TRUE(t.has_value());
        for (int i = 0; i < 400; ++i) {
          const std::string key = "doc-" + random_text(1 + rng() % 40);
          // A few values larger than a page: multi-page leaves and the one-pair rule.
          const std::string value = random_text(rng() % 40 == 0 ? 4100 + rng() % 6000 : rng() % 600) + "\xC3\xA9";
          ASSERT_TRUE(t->insert(key, value).has_value());
          docs.entries[text(key)] = text(value);
        }
      }
      {
        auto t = txn->open_table<pelm::ByteView, pelm::ByteView>("embedding_cache");
        ASSERT_TRUE(t.has_value());
        for (int i = 0; i < 300; ++i) {
          Bytes key(33);
          for (auto& b : key) b = static_cast<std::uint8_t>(rng());
          // The first byte is the round plus one, so keys from different rounds never coincide.
          key[0] = static_cast<std::uint8_t>(1 + round);
          // Values range from 0 to 1599 bytes, empty ones included.
          Bytes value(rng() % 1600);
          for (auto& b : value) b = static_cast<std::uint8_t>(rng());
          ASSERT_TRUE(t->insert(pelm::ByteView(key), pelm::ByteView(value)).has_value());
          cache.entries[key] = value;
        }
      }
      {
        ASSERT_TRUE((txn->open_table<std::string_view, pelm::ByteView>("kvs_meta").has_value()));
        auto t = txn->open_table<std::string_view, pelm::ByteView>("vectors");
        ASSERT_TRUE(t.has_value());
        // Filled in the first commit, emptied again in the last.
        for (int i = 0; i < 200; ++i) {
          const std::string key = "v" + std::to_string(i);
          // Round 0 writes 40 bytes per key, round 1 overwrites each with an empty value, and
          // round 2 removes them all.
          const Bytes value(round == 0 ? 40 : 0, 7);
          if (round < 2) {
            ASSERT_TRUE(t->insert(key, pelm::ByteView(value)).has_value());
          } else {
            ASSERT_TRUE(t->remove(key).has_value());
          }
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
  }

  // The file is read after the database goes out of scope, so it holds what the close wrote.
  const FileImage file(file_bytes());
  ASSERT_EQ(file.page_size(), 4096u);

  // The user catalog: "&str" names to definition records, in name order.
  const auto data_root = file.slot_root(0);
  ASSERT_TRUE(data_root.has_value());
  TreeReader catalog(file, std::nullopt, std::nullopt, bytes_less);
  const Entries records = catalog.read(*data_root);
  std::vector<std::string> names;
  for (const auto& [name, record] : records) names.emplace_back(name.begin(), name.end());
  std::vector<std::string> expected_names;
  for (const auto& [name, _] : tables) expected_names.push_back(name);
  // tables is ordered by std::string, which for these ASCII names matches the catalog's byte
  // order.
  ASSERT_EQ(names, expected_names);

  for (const auto& [name_bytes, record] : records) {
    const std::string name(name_bytes.begin(), name_bytes.end());
    SCOPED_TRACE(name);
    const Expected& want = tables.at(name);
    const Definition d = decode_definition(record);
    EXPECT_EQ(d.kind, 3) << "plain kind";
    EXPECT_EQ(d.key_alignment, 1u);
    EXPECT_EQ(d.value_alignment, 1u);
    EXPECT_EQ(d.key_width, want.key_width);
    EXPECT_EQ(d.value_width, want.value_width);
    EXPECT_EQ(d.key_type, internal(want.key_type));
    EXPECT_EQ(d.value_type, internal(want.value_type));
    // The record has nothing beyond the 64-byte fixed part and the two stored type strings.
    EXPECT_EQ(record.size(), 64 + d.key_type.size() + d.value_type.size());
    EXPECT_EQ(record.at(9) <= 1 && record.at(42) <= 1 && record.at(47) <= 1, true) << "presence bytes are 0 or 1";
    EXPECT_EQ(d.length, want.entries.size());
    if (want.entries.empty()) {
      EXPECT_FALSE(d.root.has_value()) << "an empty table has no root";
      continue;
    }
    ASSERT_TRUE(d.root.has_value());
    // The count in the root header and the one in the definition record must agree.
    EXPECT_EQ(d.root->length, d.length);
    TreeReader reader(file, d.key_width, d.value_width, want.less);
    const Entries stored = reader.read(*d.root);
    // Copying the map yields the entries in the table's own order, which is how the walk returns
    // them.
    const Entries expected(want.entries.begin(), want.entries.end());
    EXPECT_EQ(stored, expected);
    if (name == "qa") {
      EXPECT_GT(reader.pages(), 20u) << "a tree of several levels";
    }
    if (name == "docs") {
      EXPECT_GT(reader.multi_page_blocks(), 0u) << "leaves larger than a page";
    }
  }

  // The system catalog: the engine's own tables, with their record types' names and widths.
  const auto system_root = file.slot_root(1);
  ASSERT_TRUE(system_root.has_value());
  TreeReader system(file, std::nullopt, std::nullopt, bytes_less);
  for (const auto& [name_bytes, record] : system.read(*system_root)) {
    const std::string name(name_bytes.begin(), name_bytes.end());
    SCOPED_TRACE(name);
    const Definition d = decode_definition(record);
    EXPECT_EQ(d.kind, 3);
    if (name == "data_pages_allocated" || name == "data_pages_unreachable" || name == "system_pages_unreachable") {
      // 64 + (1 + 33) + (1 + 14) = 113 for these two type names.
      EXPECT_EQ(record.size(), 113u);
      EXPECT_EQ(d.key_type, internal("pelm::TransactionIdWithPagination"));
      EXPECT_EQ(d.key_width, 16u);
      EXPECT_EQ(d.value_type, internal("pelm::PageList"));
      EXPECT_EQ(d.value_width, std::nullopt);
    } else if (name == "allocator_state") {
      // Saved by the close's commit: one image per region (tag 0), the region tracker's (tag 1),
      // then the id of that commit (tag 2), each key a tag byte and a u32.
      EXPECT_EQ(d.key_type, internal("pelm::AllocatorStateKey"));
      // A key is a tag byte followed by a u32, 5 bytes in all.
      EXPECT_EQ(d.key_width, 5u);
      EXPECT_EQ(d.value_type, internal("&[u8]"));
      EXPECT_EQ(d.value_width, std::nullopt);
      ASSERT_TRUE(d.root.has_value());
      const auto key_less = [](const Bytes& a, const Bytes& b) {
        // Orders by tag, then by the u32 read little-endian.
        return std::pair(a.at(0), le(a, 1, 4)) < std::pair(b.at(0), le(b, 1, 4));
      };
      const Entries saved = TreeReader(file, 5, std::nullopt, key_less).read(*d.root);
      ASSERT_GE(saved.size(), 3u);
      // All but the last two keys are region images: tag 0 with region index i.
      for (std::size_t i = 0; i + 2 < saved.size(); ++i) {
        EXPECT_EQ(saved[i].first, (Bytes{0, static_cast<std::uint8_t>(i), 0, 0, 0})) << "region " << i;
      }
      EXPECT_EQ(saved[saved.size() - 2].first, (Bytes{1, 0, 0, 0, 0}));
      EXPECT_EQ(saved.back().first, (Bytes{2, 0, 0, 0, 0}));
      ASSERT_EQ(saved.back().second.size(), 8u);
      // The stored id must match the primary slot's transaction id.
      EXPECT_EQ(le(saved.back().second, 0, 8), file.transaction_id());
      continue;
    } else {
      ADD_FAILURE() << "unexpected system table";
    }
    if (d.root) {
      // These trees are walked only for their layout and checksums; their entries are not
      // compared.
      TreeReader(file, 16, std::nullopt, bytes_less).read(*d.root);
    }
  }

  // The freed tree: 16-byte keys (transaction id, pagination) to 802-byte page lists.
  if (const auto freed_root = file.slot_root(2)) {
    // Numeric order of (transaction id, pagination), both read as little-endian u64.
    const auto key_less = [](const Bytes& a, const Bytes& b) {
      return std::pair(le(a, 0, 8), le(a, 8, 8)) < std::pair(le(b, 0, 8), le(b, 8, 8));
    };
    for (const auto& [key, value] : TreeReader(file, 16, std::nullopt, key_less).read(*freed_root)) {
      // Every page list takes a fixed 802 bytes, and its leading u16 never exceeds 100.
      EXPECT_EQ(value.size(), 802u);
      EXPECT_LE(le(value, 0, 2), 100u);
    }
  }
}

}  // namespace
