// Page checksums: XXH3-128 (seed 0) of a page's bytes in use, held by its parent branch or by the
// tree's root header. Pages written in a write transaction carry PENDING_CHECKSUM until the
// commit computes their real checksums (finalize); verification recomputes every checksum of a
// stored tree; page visits walk every page of a tree.
//
// The functions here take the tree's key and value widths, run on the caller's thread and lock
// nothing of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "page_store/page_store.h"
#include "tree_store/page_layout.h"

namespace pelm {

// The page numbers from the root of a visit down to the visited page; never empty.
class PagePath {
 public:
  explicit PagePath(PageNumber root) : path_{root} {}
  PageNumber page_number() const { return path_.back(); }
  const std::vector<PageNumber>& pages() const { return path_; }
  PagePath with_child(PageNumber child) const;
  PagePath with_subpath(const PagePath& other) const;
  friend bool operator==(const PagePath&, const PagePath&) = default;

 private:
  std::vector<PageNumber> path_;
};

using PageVisitor = std::function<StorageResult<void>(const PagePath&)>;
using DirtyLeafVisitor = std::function<StorageResult<void>(PageMut&)>;

namespace checksums {

// The end of the checksum span: the end of a leaf's last value or of a branch's last key.
// Corrupted (with the page's number in the text) when the layout does not fit the block.
StorageResult<std::size_t> leaf_span_end(ByteView page, PageNumber number, Width key_width, Width value_width);
StorageResult<std::size_t> branch_span_end(ByteView page, PageNumber number, Width key_width);

// The checksum of an uncommitted page, after finalizing its uncommitted descendants and writing
// their checksums into it (post-order). The page must be uncommitted (fatal otherwise).
StorageResult<Checksum128> finalize_dirty_checksums_helper(PageStore& mem, PageNumber page, Width key_width,
                                                           Width value_width, std::size_t depth = 1);

// Hands every uncommitted leaf below an uncommitted page to the visitor, writable.
StorageResult<void> dirty_leaf_visitor_helper(PageStore& mem, PageNumber page, Width key_width,
                                              const DirtyLeafVisitor& visitor, std::size_t depth = 1);

// True when the page and all pages below it match their checksums; false at the first mismatch
// or layout fault.
StorageResult<bool> verify_checksum_helper(PageStore& mem, PageNumber page, Checksum128 expected, Width key_width,
                                           Width value_width, std::size_t depth = 1);

// Calls the visitor for the path's page, then for every page below it, pre-order.
StorageResult<void> visit_pages_helper(PageStore& mem, const PagePath& path, Width key_width,
                                       const PageVisitor& visitor);

}  // namespace checksums
}  // namespace pelm
