/*
 * Computes and checks the checksums of tree pages, and walks trees page by page.
 * finalize_dirty_checksums_helper descends only into pages of the current transaction and hashes
 * each leaf over its used span. For a branch it first writes its children's new checksums into the
 * branch and only then hashes it, so each parent's hash covers its children's final checksums.
 * verify_checksum_helper re-hashes a tree from the top against the checksums stored in each
 * parent. The two visitors walk either the uncommitted leaves or every page, and every recursion
 * here stops at kMaxTreeDepth.
 */
#include "tree_store/checksums.h"

#include "tree_store/branch_page.h"
#include "tree_store/corruption.h"
#include "util/assert.h"

namespace pelm {

// Returns an extended copy and leaves the receiver unchanged, so one path can be extended once for
// each child.
PagePath PagePath::with_child(PageNumber child) const {
  PagePath out = *this;
  out.path_.push_back(child);
  return out;
}

// Appends other's pages after this path's own pages, in order.
PagePath PagePath::with_subpath(const PagePath& other) const {
  PagePath out = *this;
  out.path_.insert(out.path_.end(), other.path_.begin(), other.path_.end());
  return out;
}

namespace checksums {

namespace {

template <class T>
std::unexpected<StorageError> fail(T error) {
  return std::unexpected<StorageError>(std::move(error));
}

constexpr std::size_t kLeafHeader = 4;
constexpr std::size_t kBranchFixedPart = 32;
constexpr std::size_t kBranchPerKey = 24;

}  // namespace

// With fixed widths the span is computed directly: key width 8, value width 8 and n = 3 give 4 + 3
// * 16 = 52. With a variable width the span is read from a stored offset instead.
StorageResult<std::size_t> leaf_span_end(ByteView page, PageNumber number, Width key_width, Width value_width) {
  // The pair count is the little-endian 16-bit value at bytes 2 and 3. A count of zero is reported
  // as corruption.
  const std::size_t n = util::load_le16(page.data() + 2);
  if (n == 0)
    return fail(StorageError::corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", number)));
  std::size_t end;
  if (key_width && value_width) {
    end = kLeafHeader + n * (*key_width + *value_width);
  } else {
    // The last key end (variable keys, fixed values) or the last value end sits at 4n, or at 8n
    // when both widths vary.
    const std::size_t at = key_width || value_width ? 4 * n : 8 * n;
    const auto offset = read_u32(page, at);
    if (!offset) {
      return fail(StorageError::corrupted(
          fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", number, n - 1)));
    }
    end = *offset + (value_width ? n * *value_width : 0);
  }
  // An end past the page would make the hash read beyond the buffer, so it is rejected as
  // corruption.
  if (end > page.size()) {
    return fail(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}", number, end, page.size())));
  }
  return end;
}

// With fixed keys of width 8 and k = 2, the end is 32 + 2 * (24 + 8) = 96. With variable keys the
// last offset is read at 28 + 28k, which is 84 for k = 2.
StorageResult<std::size_t> branch_span_end(ByteView page, PageNumber number, Width key_width) {
  const std::size_t k = util::load_le16(page.data() + 2);
  if (k == 0) {
    return fail(StorageError::corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", number)));
  }
  std::size_t end;
  if (key_width) {
    end = kBranchFixedPart + k * (kBranchPerKey + *key_width);
  } else {
    const auto offset = read_u32(page, 28 + 28 * k);
    if (!offset) {
      return fail(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", number, k - 1)));
    }
    end = *offset;
  }
  if (end > page.size()) {
    return fail(StorageError::corrupted(
        fmt::format("Branch page {} corrupted. Last offset {} beyond end of data {}", number, end, page.size())));
  }
  return end;
}

StorageResult<Checksum128> finalize_dirty_checksums_helper(PageStore& mem, PageNumber page_number, Width key_width,
                                                           Width value_width, std::size_t depth) {
  // Only pages of this transaction may be finalized, because the branch step rewrites child slots
  // in place.
  PELM_ASSERT(mem.uncommitted(page_number), "assertion failed: self.mem.uncommitted(page_number)");
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
  // Read, not checked out: a leaf is only hashed, and a page the write buffer spilled stays
  // written instead of becoming dirty again. A branch is checked out only to take its children's
  // checksums.
  auto page = mem.get_page_extended(page_number, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  const std::uint8_t kind = page->memory()[0];

  if (kind == LEAF) {
    auto end = leaf_span_end(page->memory(), page_number, key_width, value_width);
    if (!end) return fail(std::move(end.error()));
    return xxh3_checksum(page->memory().first(*end));
  }
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));

  // The span is checked first: a branch whose keys run past its block has children that do too.
  auto end = branch_span_end(page->memory(), page_number, key_width);
  if (!end) return fail(std::move(end.error()));

  struct Finalized {
    std::size_t index;
    PageNumber page;
    Checksum128 checksum;
  };
  // The children to update are collected first, so that the read-only page can be dropped before
  // the writable checkout.
  std::vector<Finalized> finalized;
  {
    const BranchAccessor branch(page->memory(), key_width);
    for (std::size_t i = 0; i < branch.count_children(); ++i) {
      const auto child = branch.child_page(i);
      if (!child) return fail(corruption::malformed_branch(page_number));
      if (!mem.uncommitted(*child)) continue;
      auto checksum = finalize_dirty_checksums_helper(mem, *child, key_width, value_width, depth + 1);
      if (!checksum) return fail(std::move(checksum.error()));
      finalized.push_back({i, *child, *checksum});
    }
  }
  // If no child is uncommitted, the stored child checksums are already final, and the page is
  // hashed as read without being checked out.
  if (finalized.empty()) return xxh3_checksum(page->memory().first(*end));
  {
    PageRef dropped = std::move(*page);  // the buffer must not be shared while it is written
  }
  auto writable = mem.get_page_mut(page_number);
  if (!writable) return fail(std::move(writable.error()));
  BranchMutator mutator(writable->memory_mut());
  // Each finished child's page number and checksum go back into its slot before the branch is
  // hashed. Hashing first would leave the branch's checksum stale.
  for (const auto& f : finalized) mutator.write_child_page(f.index, f.page, f.checksum);
  return xxh3_checksum(writable->memory().first(*end));
}

StorageResult<void> dirty_leaf_visitor_helper(PageStore& mem, PageNumber page_number, Width key_width,
                                              const DirtyLeafVisitor& visitor, std::size_t depth) {
  PELM_ASSERT(mem.uncommitted(page_number), "assertion failed: self.mem.uncommitted(page_number)");
  // The depth bound stops a cyclic or overly deep tree from recursing without limit.
  if (depth > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
  auto page = mem.get_page_mut(page_number);
  if (!page) return fail(std::move(page.error()));
  const std::uint8_t kind = page->memory()[0];
  // The visitor receives the writable leaf page, so it may change the leaf's bytes.
  if (kind == LEAF) return visitor(*page);
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));
  const BranchAccessor branch(page->memory(), key_width);
  for (std::size_t i = 0; i < branch.count_children(); ++i) {
    const auto child = branch.child_page(i);
    if (!child) return fail(corruption::malformed_branch(page_number));
    // Committed children are skipped, so the walk stays inside this transaction's pages.
    if (!mem.uncommitted(*child)) continue;
    auto visited = dirty_leaf_visitor_helper(mem, *child, key_width, visitor, depth + 1);
    if (!visited) return visited;
  }
  return {};
}

StorageResult<bool> verify_checksum_helper(PageStore& mem, PageNumber page_number, Checksum128 expected,
                                           Width key_width, Width value_width, std::size_t depth) {
  // Failed checks, such as excess depth, a bad span, an unknown kind or an unreadable child slot,
  // yield false. Only page read failures yield an error.
  if (depth > kMaxTreeDepth) return false;
  auto page = mem.get_page_extended(page_number, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  const ByteView bytes = page->memory();
  const std::uint8_t kind = bytes[0];

  if (kind == LEAF) {
    auto end = leaf_span_end(bytes, page_number, key_width, value_width);
    if (!end) return false;
    return xxh3_checksum(bytes.first(*end)) == expected;
  }
  if (kind != BRANCH) return false;
  auto end = branch_span_end(bytes, page_number, key_width);
  if (!end) return false;
  // The branch's own hash is checked before its children, so a mismatch here stops the descent at
  // once.
  if (xxh3_checksum(bytes.first(*end)) != expected) return false;
  const BranchAccessor branch(bytes, key_width);
  for (std::size_t i = 0; i < branch.count_children(); ++i) {
    const auto child = branch.child_page(i);
    const auto checksum = branch.child_checksum(i);
    if (!child || !checksum) return false;
    auto verified = verify_checksum_helper(mem, *child, *checksum, key_width, value_width, depth + 1);
    // Returns at the first error or mismatch. Otherwise it continues with the next child.
    if (!verified || !*verified) return verified;
  }
  return true;
}

StorageResult<void> visit_pages_helper(PageStore& mem, const PagePath& path, Width key_width,
                                       const PageVisitor& visitor) {
  const PageNumber page_number = path.page_number();
  // The path length counts the pages from the root down to this page, so it serves as the depth.
  if (path.pages().size() > kMaxTreeDepth) return fail(corruption::tree_too_deep(page_number));
  // The visitor sees each page before its children, giving a pre-order walk, and an error from the
  // visitor ends the whole walk.
  auto visited = visitor(path);
  if (!visited) return visited;
  auto page = mem.get_page_extended(page_number, PageHint::None);
  if (!page) return fail(std::move(page.error()));
  const std::uint8_t kind = page->memory()[0];
  if (kind == LEAF) return {};
  if (kind != BRANCH) return fail(corruption::unknown_page_kind(page_number, kind));
  const BranchAccessor branch(page->memory(), key_width);
  for (std::size_t i = 0; i < branch.count_children(); ++i) {
    const auto child = branch.child_page(i);
    if (!child) return fail(corruption::malformed_branch(page_number));
    // Each child is visited with its own path extended by its page number.
    auto below = visit_pages_helper(mem, path.with_child(*child), key_width, visitor);
    if (!below) return below;
  }
  return {};
}

}  // namespace checksums
}  // namespace pelm
