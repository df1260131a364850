/*
 * Reads and maintains the value subtrees of multimap tables alongside their main trees.
 * parse_subtree_roots decodes the collection values of one main-tree leaf into subtree headers.
 * The checksum finalizer, the page visitor and the checksum verifier each walk the main tree and
 * use those headers to reach every value subtree. At commit, dirty subtrees are finalized first so
 * that their new headers can be written into the leaves before the main tree's own checksums are
 * computed.
 */
#include "multimap_table.h"

#include <string>
#include <tuple>

#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"
#include "tree_store/corruption.h"
#include "tree_store/leaf_page.h"
#include "util/assert.h"

namespace pelm {

namespace {

// Reports the leaf page and the entry index, so the bad collection can be found.
StorageError malformed_collection(PageNumber page, std::size_t entry) {
  return StorageError::corrupted(fmt::format("Multimap collection {} of leaf page {} is malformed", entry, page));
}

// A value subtree's widths: keyed by the table's values, with empty values.
TreeLayout subtree_layout(Width value_width) { return TreeLayout{value_width, 0, &compare_bytes}; }

}  // namespace

// The array is zero-initialized, then filled with the tag at byte 0 and the serialized header in
// the bytes after it; with a 32-byte header the result is 33 bytes.
std::array<std::uint8_t, DynamicCollection::kSubtreeDataSize> DynamicCollection::make_subtree_data(
    const BtreeHeader& header) {
  std::array<std::uint8_t, kSubtreeDataSize> out{};
  out[0] = SUBTREE;
  const auto bytes = header.to_le_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

namespace multimap_table {

// Decodes only the page it is given; callers reach leaves by walking the main tree.
StorageResult<std::vector<BtreeHeader>> parse_subtree_roots(const PageRef& page, Width key_width) {
  const ByteView bytes = page.memory();
  const PageNumber number = page.page_number();
  std::vector<BtreeHeader> roots;
  const std::uint8_t kind = bytes[0];
  // A branch page holds separators, not collections, so it names no subtrees.
  if (kind == BRANCH) return roots;
  if (kind != LEAF) return std::unexpected(corruption::unknown_page_kind(number, kind));
  // The value width is nullopt because collection values vary in length.
  const LeafAccessor leaf(bytes, key_width, std::nullopt);
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    const auto entry = leaf.entry(i);
    if (!entry) return std::unexpected(corruption::malformed_leaf(number));
    const ByteView value = entry->value;
    if (value.empty()) return std::unexpected(malformed_collection(number, i));
    // Inline collections keep their values in the leaf and have no subtree.
    if (value[0] == DynamicCollection::INLINE) continue;
    // The length check guarantees that the subspan below stays within the value.
    if (value[0] != DynamicCollection::SUBTREE || value.size() < DynamicCollection::kSubtreeDataSize) {
      return std::unexpected(malformed_collection(number, i));
    }
    roots.push_back(BtreeHeader::from_le_bytes(value.subspan(1, BtreeHeader::kSerializedSize)));
  }
  return roots;
}

// Works on private freed and tracker objects with the ignore policy, so this pass never touches
// the transaction's own page bookkeeping.
StorageResult<std::optional<BtreeHeader>> finalize_tree_and_subtree_checksums(std::optional<BtreeHeader> root,
                                                                              Width key_width, Width value_width,
                                                                              std::shared_ptr<PageStore> mem) {
  auto freed = std::make_shared<FreedPagesList>();
  auto tracker = std::make_shared<AllocatedPagesTracker>(PageTrackerPolicy::ignore());
  UntypedBtreeMut main(root, TreeLayout{key_width, std::nullopt, &compare_bytes}, nullptr, mem, freed, tracker);

  // Only leaves changed in this transaction are visited, because unchanged leaves can name only
  // unchanged subtrees.
  auto visited = main.visit_dirty_leaves([&](PageMut& leaf_page) -> StorageResult<void> {
    // (key, entry index, new subtree header) of every dirty subtree, rewritten after the scan.
    std::vector<std::tuple<std::vector<std::uint8_t>, std::size_t, BtreeHeader>> rewritten;
    // The accessor reads the same memory that the mutator later rewrites, so changes are collected
    // first and applied after the scan; keys are copied for the same reason.
    const LeafAccessor leaf(leaf_page.memory(), key_width, std::nullopt);
    const PageNumber number = leaf_page.page_number();
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
      const auto entry = leaf.entry(i);
      if (!entry) return std::unexpected(corruption::malformed_leaf(number));
      const ByteView value = entry->value;
      if (value.empty()) return std::unexpected(malformed_collection(number, i));
      if (value[0] == DynamicCollection::INLINE) continue;
      if (value[0] != DynamicCollection::SUBTREE || value.size() < DynamicCollection::kSubtreeDataSize) {
        return std::unexpected(malformed_collection(number, i));
      }
      const BtreeHeader header = BtreeHeader::from_le_bytes(value.subspan(1, BtreeHeader::kSerializedSize));
      // A subtree whose root was committed earlier was not changed in this transaction, so its
      // stored checksum is already final.
      if (!mem->uncommitted(header.root)) continue;
      // A value subtree uses the table's values as keys and stores empty values.
      UntypedBtreeMut subtree(header, subtree_layout(value_width), nullptr, mem, freed, tracker);
      auto finalized = subtree.finalize_dirty_checksums();
      if (!finalized) return std::unexpected(std::move(finalized.error()));
      rewritten.emplace_back(std::vector<std::uint8_t>(entry->key.begin(), entry->key.end()), i, **finalized);
    }
    // Each dirty collection is rewritten at its original index with the new header, so the main
    // tree's checksum computed below covers the new subtree checksums.
    LeafMutator mutator(leaf_page.memory_mut(), key_width, std::nullopt);
    for (const auto& [key, index, header] : rewritten) {
      const auto data = DynamicCollection::make_subtree_data(header);
      mutator.insert(index, true, ByteView(key), ByteView(data));
    }
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  auto finalized = main.finalize_dirty_checksums();
  if (!finalized) return finalized;
  // Finalizing checksums must free no pages: the freed list is local and is discarded when this
  // function returns.
  PELM_ASSERT(freed->lock()->empty(), "assertion failed: freed_pages.lock().unwrap().is_empty()");
  return finalized;
}

// The visitor sees each main-tree page before that page is fetched and scanned for subtrees; any
// error from it stops the walk.
StorageResult<void> visit_pages(PageStore& mem, PageNumber root, Width key_width, Width value_width,
                                const PageVisitor& visitor) {
  const PageVisitor main_visitor = [&](const PagePath& path) -> StorageResult<void> {
    if (auto r = visitor(path); !r) return r;
    auto page = mem.get_page_extended(path.page_number(), PageHint::None);
    if (!page) return std::unexpected(std::move(page.error()));
    auto subtrees = parse_subtree_roots(*page, key_width);
    if (!subtrees) return std::unexpected(std::move(subtrees.error()));
    for (const BtreeHeader& subtree : *subtrees) {
      // Subtree paths are prefixed by the path of the main-tree page that names them.
      const PageVisitor sub_visitor = [&](const PagePath& sub) { return visitor(path.with_subpath(sub)); };
      if (auto r = checksums::visit_pages_helper(mem, PagePath(subtree.root), value_width, sub_visitor); !r) return r;
    }
    return {};
  };
  return checksums::visit_pages_helper(mem, PagePath(root), key_width, main_visitor);
}

// Returns false or an error as soon as any check fails, and true only after the main tree and
// every subtree have passed.
StorageResult<bool> verify_checksums(std::shared_ptr<PageStore> mem, const BtreeHeader& root, Width key_width,
                                     Width value_width) {
  // The value width is nullopt because the main tree's collection values vary in length.
  auto main = checksums::verify_checksum_helper(*mem, root.root, root.checksum, key_width, std::nullopt);
  if (!main || !*main) return main;
  auto pages = AllPageNumbersBtreeIter::create(root.root, key_width, mem);
  if (!pages) return std::unexpected(std::move(pages.error()));
  while (auto page_number = pages->next()) {
    if (!*page_number) return std::unexpected(std::move(page_number->error()));
    auto page = mem->get_page_extended(**page_number, PageHint::None);
    if (!page) return std::unexpected(std::move(page.error()));
    auto subtrees = parse_subtree_roots(*page, key_width);
    if (!subtrees) return std::unexpected(std::move(subtrees.error()));
    for (const BtreeHeader& subtree : *subtrees) {
      // Value subtrees store empty values, so their value width is 0.
      auto ok = checksums::verify_checksum_helper(*mem, subtree.root, subtree.checksum, value_width, 0);
      if (!ok || !*ok) return ok;
    }
  }
  return true;
}

}  // namespace multimap_table
}  // namespace pelm
