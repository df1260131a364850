/*
 * Checks a B-tree's structure by walking it depth-first from the header's root. Each page may be
 * reached only once, must be a well-formed leaf or branch, must keep its keys strictly ascending
 * and inside the separator bounds handed down from its ancestors, and must match the checksum its
 * parent holds for it. All leaves must sit at the same depth, and the leaves' pair total must
 * equal the header's length. The result is either the tree's shape (pages in visit order, leaf and
 * branch counts, pairs, depth) or a message naming the first page that failed.
 */
#include "pelm/testing/tree_checker.h"

#include <unordered_set>

#include "tree_store/branch_page.h"
#include "tree_store/checksums.h"
#include "tree_store/leaf_page.h"

namespace pelm::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// State shared across the recursion: `seen` catches a page reached twice through any path, and
// `leaf_depth` is fixed by the first leaf visited.
struct Walker {
  PageStore& mem;
  const TreeLayout& layout;
  ChecksumRule rule;
  TreeShape shape;
  std::unordered_set<PageNumber> seen;
  std::optional<std::size_t> leaf_depth;

  std::unexpected<std::string> fail(PageNumber page, const std::string& what) {
    return std::unexpected(fmt::format("page {}: {}", page, what));
  }

  // Keys of the subtree must lie in (low, high]; an absent bound is open.
  std::expected<void, std::string> walk(PageNumber page_number, Checksum128 held, const std::optional<Bytes>& low,
                                        const std::optional<Bytes>& high, std::size_t depth) {
    // The root is depth 1, and the limit bounds how far the recursion can go.
    if (depth > kMaxTreeDepth) return fail(page_number, "deeper than the depth limit");
    if (!seen.insert(page_number).second) return fail(page_number, "reached twice");
    shape.pages.push_back(page_number);
    auto fetched = mem.get_page_extended(page_number, PageHint::None);
    if (!fetched) return fail(page_number, "unreadable: " + fetched.error().to_string());
    const ByteView bytes = fetched->memory();
    // Queried before the page is checked, because the checksum rule below depends on it.
    const bool uncommitted = mem.uncommitted(page_number);

    // The lower bound is exclusive and the upper inclusive: a key equal to `low` fails, while a
    // key equal to `high` passes.
    auto in_bounds = [&](ByteView key) {
      if (low && layout.compare(key, ByteView(*low)) <= 0) return false;
      if (high && layout.compare(key, ByteView(*high)) > 0) return false;
      return true;
    };

    std::optional<std::size_t> span_end;
    if (bytes[0] == LEAF) {
      const LeafAccessor leaf(bytes, layout.key_width, layout.value_width);
      if (!leaf.is_well_formed()) return fail(page_number, "malformed leaf");
      for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        const ByteView key = *leaf.key(i);
        if (!in_bounds(key)) return fail(page_number, fmt::format("key {} outside its separators", i));
        if (i > 0 && layout.compare(*leaf.key(i - 1), key) >= 0) {
          return fail(page_number, fmt::format("keys {} and {} out of order", i - 1, i));
        }
      }
      if (leaf_depth && *leaf_depth != depth) return fail(page_number, "leaves at different depths");
      leaf_depth = depth;
      ++shape.leaves;
      shape.pairs += leaf.num_pairs();
      // The checksum covers only the used length of the page, not any unused tail.
      span_end = leaf.total_length();
    } else if (bytes[0] == BRANCH) {
      const BranchAccessor branch(bytes, layout.key_width);
      if (!branch.is_well_formed()) return fail(page_number, "malformed branch");
      for (std::size_t i = 0; i < branch.num_keys(); ++i) {
        const ByteView key = *branch.key(i);
        if (!in_bounds(key)) return fail(page_number, fmt::format("separator {} outside its bounds", i));
        if (i > 0 && layout.compare(*branch.key(i - 1), key) >= 0) {
          return fail(page_number, fmt::format("separators {} and {} out of order", i - 1, i));
        }
      }
      ++shape.branches;
      span_end = *branch.total_length();
      // n separators give n+1 children. With keys "b" and "d", the children are bounded by
      // (low,"b"], ("b","d"] and ("d",high]; the outer children inherit this page's own bounds.
      for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
        const auto child_low =
            i == 0 ? low : std::optional<Bytes>(Bytes(branch.key(i - 1)->begin(), branch.key(i - 1)->end()));
        const auto child_high =
            i == branch.num_keys() ? high : std::optional<Bytes>(Bytes(branch.key(i)->begin(), branch.key(i)->end()));
        // A child's checksum is held in its parent, so it is checked inside the child's own call.
        // Children are checked before this page's checksum, so a fault deeper down is reported
        // first.
        auto below = walk(*branch.child_page(i), *branch.child_checksum(i), child_low, child_high, depth + 1);
        if (!below) return below;
      }
    } else {
      return fail(page_number, fmt::format("page kind {}", bytes[0]));
    }

    const Checksum128 actual = xxh3_checksum(bytes.first(*span_end));
    // Under this rule a page written in the open transaction must hold the PENDING_CHECKSUM marker
    // rather than a real checksum; every other page must match its bytes.
    if (rule == ChecksumRule::PendingWhileUncommitted && uncommitted) {
      if (held != PENDING_CHECKSUM) return fail(page_number, "written in this transaction but not marked pending");
    } else if (held != actual) {
      return fail(page_number, uncommitted ? "checksum not finalized" : "checksum does not match its bytes");
    }
    shape.depth = std::max(shape.depth, depth);
    return {};
  }
};

}  // namespace

std::expected<TreeShape, std::string> check_tree(PageStore& mem, const std::optional<BtreeHeader>& root,
                                                 const TreeLayout& layout, ChecksumRule rule) {
  // No header means an empty tree, which yields a zero shape.
  if (!root) return TreeShape{};
  Walker walker{mem, layout, rule, {}, {}, {}};
  // The root's expected checksum comes from the header, and the root has no key bounds.
  auto walked = walker.walk(root->root, root->checksum, std::nullopt, std::nullopt, 1);
  if (!walked) return std::unexpected(walked.error());
  // The count is compared only after the whole walk has succeeded.
  if (walker.shape.pairs != root->length) {
    return std::unexpected(
        fmt::format("header counts {} entries, the leaves hold {}", root->length, walker.shape.pairs));
  }
  return std::move(walker.shape);
}

}  // namespace pelm::testing
