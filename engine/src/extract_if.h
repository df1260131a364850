// ExtractIf: walks a writable tree from its first entry up to an exclusive end key and removes
// every entry its predicate selects, yielding the removed entries in ascending key order.
//
// The removals never edit a page in place (the walk still reads the old pages); the pages they
// take out of the tree are collected and released when the ExtractIf is destroyed: freed at once
// when written in this transaction, otherwise appended to the tree's freed-pages list. The tree
// must outlive the ExtractIf and must not be used otherwise while it lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "page_store/page_store.h"
#include "tree_store/btree.h"

namespace pelm {

class ExtractIf {
 public:
  using Predicate = std::function<bool(ByteView key, ByteView value)>;

  static StorageResult<ExtractIf> create(UntypedBtreeMut& tree, ByteView end_exclusive, Predicate predicate,
                                         std::shared_ptr<FreedPagesList> freed_pages,
                                         std::shared_ptr<AllocatedPagesTracker> allocated_pages,
                                         std::shared_ptr<PageStore> mem);
  ExtractIf(ExtractIf&&) noexcept = default;
  ExtractIf& operator=(ExtractIf&&) = delete;
  ~ExtractIf();

  // The next selected entry, already removed from the tree; none at the end; or the error.
  std::optional<StorageResult<EntryGuard>> next();

 private:
  ExtractIf(UntypedBtreeMut& tree, BtreeRangeIter range, Predicate predicate,
            std::shared_ptr<FreedPagesList> freed_pages, std::shared_ptr<AllocatedPagesTracker> allocated_pages,
            std::shared_ptr<PageStore> mem)
      : tree_(&tree),
        range_(std::move(range)),
        predicate_(std::move(predicate)),
        freed_pages_(std::move(freed_pages)),
        allocated_pages_(std::move(allocated_pages)),
        mem_(std::move(mem)) {}

  UntypedBtreeMut* tree_;
  std::optional<BtreeRangeIter> range_;
  std::vector<PageNumber> collected_pages_;
  Predicate predicate_;
  std::shared_ptr<FreedPagesList> freed_pages_;
  std::shared_ptr<AllocatedPagesTracker> allocated_pages_;
  std::shared_ptr<PageStore> mem_;
};

}  // namespace pelm
