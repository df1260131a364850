/*
 * Reads, writes and rebuilds tree branch pages. A page holds a header with a 16-bit key count,
 * num_keys + 1 child checksums, num_keys + 1 child page numbers, then four-byte end offsets for
 * variable-width keys, then the key bytes. BranchAccessor locates fields from those offsets and
 * returns nullopt instead of reading past the block. RawBranchBuilder fills a fresh block in
 * strict key order, and BranchMutator rewrites one child slot in place. BranchBuilder collects
 * children and key views, allocates a page of exactly the needed size and, once it outgrows a
 * page, splits around its middle key.
 */
#include "tree_store/branch_page.h"

#include <cstring>
#include <exception>
#include <limits>

#include "util/assert.h"
#include "util/le.h"

namespace pelm {

namespace {

constexpr std::size_t kNumKeysOffset = 2;
constexpr std::size_t kChecksumsOffset = 8;
// These two sizes must equal kChecksumSize plus PageNumber::kSerializedSize (and 8 header bytes
// more for the second), because key_offsets_start uses them while page_number_offset uses the
// named sizes.
constexpr std::size_t kFixedPerKey = 24;      // one more checksum and page number per key
constexpr std::size_t kHeaderAndChild0 = 32;  // header, reserved bytes, child 0's two slots
constexpr std::size_t kOffsetEntrySize = 4;
// The key count is stored in two bytes, so a branch holds at most 65535 keys.
constexpr std::size_t kMaxKeys = std::numeric_limits<std::uint16_t>::max();

std::size_t checksum_offset(std::size_t i) { return kChecksumsOffset + kChecksumSize * i; }
std::size_t page_number_offset(std::size_t num_keys, std::size_t i) {
  // All num_keys + 1 checksums come first, so the page-number array begins after the last checksum
  // and both arrays shift when the key count changes.
  return kChecksumsOffset + kChecksumSize * (num_keys + 1) + PageNumber::kSerializedSize * i;
}
// For example, with 2 keys the offsets (or fixed-width keys) start at 32 + 24 * 2 = 80.
std::size_t key_offsets_start(std::size_t num_keys) { return kHeaderAndChild0 + kFixedPerKey * num_keys; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// BranchAccessor

BranchAccessor::BranchAccessor(ByteView page, Width key_width) : page_(page), key_width_(key_width) {
  PELM_ASSERT(page.size() >= 4, "branch block of {} bytes has no header", page.size());
  num_keys_ = util::load_le16(page.data() + kNumKeysOffset);
}

std::size_t BranchAccessor::key_section_start() const {
  // Variable-width keys put a 4-byte end offset per key before the key bytes: with 2 keys the keys
  // start at 80 + 8 = 88, and fixed-width ones at 80.
  return key_offsets_start(num_keys_) + (key_width_ ? 0 : kOffsetEntrySize * num_keys_);
}

std::optional<std::size_t> BranchAccessor::key_end(std::size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  // Fixed-width ends follow from the width: with width 4 and 2 keys, key 1 ends at 80 + 2 * 4 =
  // 88.
  if (key_width_) return key_section_start() + (i + 1) * *key_width_;
  // Stored offsets are absolute end positions in the page. Key i therefore spans from the end of
  // key i - 1, or the section start for key 0, up to this value.
  return read_u32(page_, key_offsets_start(num_keys_) + kOffsetEntrySize * i);
}

std::optional<ByteView> BranchAccessor::key(std::size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  const auto start = i == 0 ? std::optional<std::size_t>(key_section_start()) : key_end(i - 1);
  const auto end = key_end(i);
  if (!start || !end) return std::nullopt;
  return slice(page_, ByteRange{*start, *end});
}

std::optional<PageNumber> BranchAccessor::child_page(std::size_t i) const {
  // A branch has num_keys + 1 children, so i == num_keys is still a valid child.
  if (i > num_keys_) return std::nullopt;
  const auto raw = read_u64(page_, page_number_offset(num_keys_, i));
  if (!raw) return std::nullopt;
  return PageNumber::from_le(*raw);
}

std::optional<Checksum128> BranchAccessor::child_checksum(std::size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const std::size_t at = checksum_offset(i);
  if (at + kChecksumSize > page_.size()) return std::nullopt;
  return checksum_from_le_bytes(page_.subspan(at, kChecksumSize));
}

std::optional<std::pair<std::size_t, PageNumber>> BranchAccessor::child_for_key(ByteView query,
                                                                                KeyCompare compare) const {
  // Byte-order keys get a separate instantiation of search using compare_bytes_inline in place of
  // the general comparator.
  if (is_byte_order(compare)) return search(query, [](ByteView a, ByteView b) { return compare_bytes_inline(a, b); });
  return search(query, compare);
}

template <class Compare>
std::optional<std::pair<std::size_t, PageNumber>> BranchAccessor::search(ByteView query, Compare compare) const {
  // The probe reads the key's bounds straight off the page, with key()'s checks: this loop runs
  // at every level of every point lookup.
  const std::size_t offsets = key_offsets_start(num_keys_);
  const std::size_t section = key_section_start();
  const auto probe = [&](std::size_t i) { return key_at(page_, key_width_, offsets, section, i); };
  std::size_t lo = 0;
  std::size_t hi = num_keys_;
  std::size_t index = 0;
  bool found = false;
  while (lo < hi) {
    const std::size_t mid = midpoint(lo, hi);
    const auto stored = probe(mid);
    if (!stored) return std::nullopt;
    const auto c = compare(query, *stored);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      index = mid;
      found = true;
      break;
    }
  }
  // On an exact match the child has the key's own index. Otherwise lo counts the stored keys
  // smaller than the query. With keys b, d: query c gives child 1, d gives child 1, e gives child
  // 2.
  if (!found) index = lo;
  const std::size_t child_at = page_number_offset(num_keys_, index);
  // The slot is bounds-checked before the unchecked load below, so a truncated block gives nullopt
  // rather than a read past its end.
  if (child_at + PageNumber::kSerializedSize > page_.size()) return std::nullopt;
  return std::pair{index, PageNumber::from_le(util::load_le64(page_.data() + child_at))};
}

std::optional<std::size_t> BranchAccessor::total_length() const {
  // The end of the last key is the number of bytes the branch occupies, and a branch without keys
  // has no length.
  if (num_keys_ == 0) return std::nullopt;
  return key_end(num_keys_ - 1);
}

bool BranchAccessor::is_well_formed() const {
  // A branch must have at least one key, so an empty one counts as malformed.
  if (num_keys_ == 0) return false;
  std::size_t prev = key_section_start();
  if (prev > page_.size()) return false;
  // For fixed-width keys every end follows from the width, so only the total size needs checking.
  if (key_width_) return prev + num_keys_ * *key_width_ <= page_.size();
  for (std::size_t i = 0; i < num_keys_; ++i) {
    const auto end = key_end(i);
    // Ends may not decrease and must stay inside the block, which guarantees key() can slice every
    // key.
    if (!end || *end < prev || *end > page_.size()) return false;
    prev = *end;
  }
  return true;
}

std::size_t BranchAccessor::required_bytes(std::size_t num_keys, std::size_t key_bytes, Width key_width) {
  // For example, 2 variable-width keys totalling 10 bytes need 32 + 10 + 2 * (24 + 4) = 98 bytes.
  return kHeaderAndChild0 + key_bytes + num_keys * (kFixedPerKey + (key_width ? 0 : kOffsetEntrySize));
}

// ---------------------------------------------------------------------------------------------
// RawBranchBuilder

RawBranchBuilder::RawBranchBuilder(MutableByteView page, std::size_t num_keys, Width key_width)
    : page_(page), key_width_(key_width), num_keys_(num_keys) {
  PELM_ASSERT(num_keys > 0, "assertion failed: num_keys > 0");
  PELM_ASSERT(num_keys <= kMaxKeys, "a branch of {} keys", num_keys);
  PELM_ASSERT(page.size() >= key_offsets_start(num_keys), "branch block too small");
  page_[0] = BRANCH;
  page_[1] = 0;
  util::store_le16(page_.data() + kNumKeysOffset, static_cast<std::uint16_t>(num_keys));
  // Reserved; written as zeros so that equal contents give equal bytes and checksums.
  std::memset(page_.data() + 4, 0, 4);
  // Key bytes are appended from here, after the offset array when keys vary in width.
  next_key_start_ = key_offsets_start(num_keys) + (key_width ? 0 : kOffsetEntrySize * num_keys);
}

RawBranchBuilder::~RawBranchBuilder() {
  // While an exception unwinds, a half-written branch is abandoned without the count check, which
  // would otherwise fire during unwinding.
  if (std::uncaught_exceptions() != 0) return;
  PELM_ASSERT(keys_written_ == num_keys_, "branch built with {} of {} keys", keys_written_, num_keys_);
}

void RawBranchBuilder::write_child(std::size_t i, PageNumber page_number, Checksum128 checksum) {
  const auto sum = checksum_to_le_bytes(checksum);
  std::memcpy(page_.data() + checksum_offset(i), sum.data(), sum.size());
  util::store_le64(page_.data() + page_number_offset(num_keys_, i), page_number.to_le());
}

void RawBranchBuilder::write_first_page(PageNumber page_number, Checksum128 checksum) {
  write_child(0, page_number, checksum);
}

void RawBranchBuilder::write_nth_key(ByteView key, PageNumber page_number, Checksum128 checksum, std::size_t n) {
  PELM_ASSERT(n < num_keys_, "assertion failed: n < self.num_keys");
  // Keys must arrive as 0, 1, 2 and so on. Each call also writes child n + 1, so child 0 comes
  // only from write_first_page, which the destructor does not check.
  PELM_ASSERT(n == keys_written_, "branch key {} written out of order", n);
  if (key_width_) PELM_ASSERT(key.size() == *key_width_, "key of {} bytes, width {}", key.size(), *key_width_);
  keys_written_ = n + 1;
  write_child(n + 1, page_number, checksum);
  const std::size_t end = next_key_start_ + key.size();
  PELM_ASSERT(end <= page_.size(), "branch key past its block");
  if (!key_width_) {
    PELM_ASSERT(end <= std::numeric_limits<std::uint32_t>::max());
    util::store_le32(page_.data() + key_offsets_start(num_keys_) + kOffsetEntrySize * n,
                     static_cast<std::uint32_t>(end));
  }
  // memcpy is skipped for an empty key, whose data pointer may be null.
  if (!key.empty()) std::memcpy(page_.data() + next_key_start_, key.data(), key.size());
  next_key_start_ = end;
}

// ---------------------------------------------------------------------------------------------
// BranchMutator

BranchMutator::BranchMutator(MutableByteView page) : page_(page) {
  PELM_ASSERT(page.size() >= 4 && page[0] == BRANCH, "in-place edit of a page that is not a branch");
}

void BranchMutator::write_child_page(std::size_t i, PageNumber page_number, Checksum128 checksum) {
  // The slot is located from the key count stored in the page. Only the child's checksum and page
  // number change, so the keys and the page size stay as they are.
  const std::size_t num_keys = util::load_le16(page_.data() + kNumKeysOffset);
  PELM_ASSERT(i <= num_keys, "child {} of a branch of {} keys", i, num_keys);
  PELM_ASSERT(page_number_offset(num_keys, i) + 8 <= page_.size(), "branch child slot past its block");
  const auto sum = checksum_to_le_bytes(checksum);
  std::memcpy(page_.data() + checksum_offset(i), sum.data(), sum.size());
  util::store_le64(page_.data() + page_number_offset(num_keys, i), page_number.to_le());
}

}  // namespace pelm

namespace pelm {

// ---------------------------------------------------------------------------------------------
// BranchBuilder

BranchBuilder::BranchBuilder(PageStore& mem, AllocatedPagesTracker& allocated, std::size_t child_capacity,
                             Width key_width)
    : mem_(mem), allocated_(allocated), key_width_(key_width) {
  children_.reserve(child_capacity);
  // A branch with c children holds c - 1 keys.
  keys_.reserve(child_capacity > 0 ? child_capacity - 1 : 0);
}

void BranchBuilder::push_child(PageNumber page, Checksum128 checksum) { children_.push_back(Child{page, checksum}); }

void BranchBuilder::push_key(ByteView key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

// The pushed keys are views into the accessor's page, so that page must stay alive until build or
// build_split has written them.
void BranchBuilder::push_all(const BranchAccessor& accessor) {
  for (std::size_t i = 0; i < accessor.count_children(); ++i) {
    const auto page = accessor.child_page(i);
    const auto checksum = accessor.child_checksum(i);
    PELM_ASSERT(page && checksum, "branch child {} is not readable", i);
    push_child(*page, *checksum);
  }
  for (std::size_t i = 0; i < accessor.num_keys(); ++i) {
    const auto key = accessor.key(i);
    PELM_ASSERT(key.has_value(), "branch key {} is not readable", i);
    push_key(*key);
  }
}

void BranchBuilder::replace_child(std::size_t i, PageNumber page, Checksum128 checksum) {
  PELM_ASSERT(i < children_.size());
  children_[i] = Child{page, checksum};
}

std::size_t BranchBuilder::required_bytes() const {
  return BranchAccessor::required_bytes(keys_.size(), total_key_bytes_, key_width_);
}

// Splitting needs at least 3 keys so that each half keeps a key after the middle one moves up. An
// oversized branch with fewer keys gets false here.
bool BranchBuilder::should_split() const { return required_bytes() > mem_.page_size() && keys_.size() >= 3; }

StorageResult<PageMut> BranchBuilder::write(std::size_t first_key, std::size_t end_key, PageTrackerPolicy& tracker) {
  std::size_t key_bytes = 0;
  for (std::size_t i = first_key; i < end_key; ++i) key_bytes += keys_[i].size();
  const std::size_t num_keys = end_key - first_key;
  // The page is allocated with exactly the bytes this key range needs.
  auto page = mem_.allocate(BranchAccessor::required_bytes(num_keys, key_bytes, key_width_), tracker);
  if (!page) return std::unexpected(std::move(page.error()));
  {
    // The builder is scoped so that its completeness check in the destructor runs before the page
    // is returned.
    RawBranchBuilder raw(page->memory_mut(), num_keys, key_width_);
    // Key i of the range sits between children i and i + 1 of the range.
    raw.write_first_page(children_[first_key].page, children_[first_key].checksum);
    for (std::size_t n = 0; n < num_keys; ++n) {
      // A key range [first_key, end_key) uses children first_key through end_key. For example,
      // keys 3 and 4 use children 3, 4 and 5.
      const Child& right = children_[first_key + n + 1];
      raw.write_nth_key(keys_[first_key + n], right.page, right.checksum, n);
    }
  }
  return page;
}

StorageResult<PageMut> BranchBuilder::build() {
  PELM_ASSERT(children_.size() == keys_.size() + 1, "a branch of {} children and {} keys", children_.size(),
              keys_.size());
  // The allocation runs while the allocated-pages tracker is locked.
  auto tracker = allocated_.lock();
  return write(0, keys_.size(), *tracker);
}

StorageResult<BranchBuilder::Split> BranchBuilder::build_split() {
  // The tracker stays locked across both allocations of the split.
  auto tracker = allocated_.lock();
  PELM_ASSERT(children_.size() == keys_.size() + 1, "a branch of {} children and {} keys", children_.size(),
              keys_.size());
  PELM_ASSERT(keys_.size() >= 3, "assertion failed: self.keys.len() >= 3");
  // Key g moves up to the parent and goes into neither half. With 5 keys g = 2: the left page
  // takes keys 0–1 and children 0–2, and the right page takes keys 3–4 and children 3–5.
  const std::size_t g = keys_.size() / 2;
  auto left = write(0, g, *tracker);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = write(g + 1, keys_.size(), *tracker);
  if (!right) return std::unexpected(std::move(right.error()));
  const ByteView key = keys_[g];
  // The middle key is copied into the Split so that it no longer depends on the pages the stored
  // views point into.
  return Split{std::move(*left), std::vector<std::uint8_t>(key.begin(), key.end()), std::move(*right)};
}

}  // namespace pelm
