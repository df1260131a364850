// Multimap tables as stored: each main-tree value is a DynamicCollection that either holds the
// key's values inline (tag 1) or points to a value subtree (tag 3: the subtree's 32-byte
// BtreeHeader after the tag). A value subtree is keyed by the table's values and has empty values.
//
// This program never creates a multimap table; the engine still walks stored ones wherever it
// walks tables: the commit's checksum pass, checksum verification and page visits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "page_store/btree_header.h"
#include "page_store/page_store.h"
#include "tree_store/checksums.h"

namespace pelm {

struct DynamicCollection {
  static constexpr std::uint8_t INLINE = 1;
  static constexpr std::uint8_t SUBTREE = 3;
  static constexpr std::size_t kSubtreeDataSize = 1 + BtreeHeader::kSerializedSize;

  // Tag 3, then the packed root page number, the checksum and the length.
  static std::array<std::uint8_t, kSubtreeDataSize> make_subtree_data(const BtreeHeader& header);
};

namespace multimap_table {

// The value subtrees named by one main-tree page, in entry order (none for a branch). Corrupted
// for a page whose layout or collections break their format.
StorageResult<std::vector<BtreeHeader>> parse_subtree_roots(const PageRef& page, Width key_width);

// The commit pass of a changed multimap table: finalizes every dirty value subtree, rewrites its
// collection in place with the new header, then finalizes the main tree.
StorageResult<std::optional<BtreeHeader>> finalize_tree_and_subtree_checksums(std::optional<BtreeHeader> root,
                                                                              Width key_width, Width value_width,
                                                                              std::shared_ptr<PageStore> mem);

// Every page of the table: each main-tree page, and after each main-tree leaf the pages of the
// value subtrees it names (each in pre-order, paths extended by the subtree's path).
StorageResult<void> visit_pages(PageStore& mem, PageNumber root, Width key_width, Width value_width,
                                const PageVisitor& visitor);

// Verifies the main tree against `root`, then every value subtree against its collection.
StorageResult<bool> verify_checksums(std::shared_ptr<PageStore> mem, const BtreeHeader& root, Width key_width,
                                     Width value_width);

}  // namespace multimap_table
}  // namespace pelm
