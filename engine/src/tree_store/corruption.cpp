/*
 * Builds the StorageError::corrupted values that tree walks return when they meet a damaged page.
 * Each message names the page or root involved and is formatted with fmt::format.
 */
#include "tree_store/corruption.h"

#include "tree_store/page_layout.h"

namespace pelm::corruption {

StorageError unknown_page_kind(PageNumber page, std::uint8_t kind) {
  return StorageError::corrupted(fmt::format("Page {} corrupted. Unknown page kind {}", page, kind));
}

StorageError malformed_leaf(PageNumber page) {
  return StorageError::corrupted(fmt::format("Leaf page {} corrupted. Its pairs do not fit its block", page));
}

StorageError malformed_branch(PageNumber page) {
  return StorageError::corrupted(
      fmt::format("Branch page {} corrupted. Its keys or children do not fit its block", page));
}

StorageError tree_too_deep(PageNumber page) {
  return StorageError::corrupted(
      fmt::format("Tree corrupted. Page {} lies more than {} levels below the root", page, kMaxTreeDepth));
}

// The arguments come in as (stored, found), but the text prints the found count first and the
// header's count second.
StorageError length_mismatch(PageNumber root, std::uint64_t stored, std::uint64_t found) {
  return StorageError::corrupted(
      fmt::format("Tree corrupted. Root {} holds {} entries, its header says {}", root, found, stored));
}

}  // namespace pelm::corruption
