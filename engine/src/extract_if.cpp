/*
 * Drives a range walk over the tree; each entry the predicate selects is removed as it is yielded,
 * and the pages the removals take out are released when the object is destroyed.
 */
#include "extract_if.h"

#include "util/assert.h"

namespace pelm {

StorageResult<ExtractIf> ExtractIf::create(UntypedBtreeMut& tree, ByteView end_exclusive, Predicate predicate,
                                           std::shared_ptr<FreedPagesList> freed_pages,
                                           std::shared_ptr<AllocatedPagesTracker> allocated_pages,
                                           std::shared_ptr<PageStore> mem) {
  auto range = tree.range(end_exclusive);
  if (!range) return std::unexpected(std::move(range.error()));
  return ExtractIf(tree, std::move(*range), std::move(predicate), std::move(freed_pages), std::move(allocated_pages),
                   std::move(mem));
}

// A range error is returned at once; a removal error is returned in place of the selected entry.
std::optional<StorageResult<EntryGuard>> ExtractIf::next() {
  while (auto item = range_->next()) {
    if (!*item) return item;
    EntryGuard& entry = **item;
    if (!predicate_(entry.key(), entry.value())) continue;
    // Pages that this removal takes out of the tree are appended to collected_pages_, so the range
    // can keep reading them for the rest of the walk.
    auto removed = tree_->remove_collecting(entry.key(), collected_pages_);
    if (!removed) return StorageResult<EntryGuard>(std::unexpected(std::move(removed.error())));
    // The key was just yielded by the walk, so the removal must find it.
    PELM_ASSERT(removed->has_value(), "assertion failed: x.is_some()");
    return item;
  }
  return std::nullopt;
}

ExtractIf::~ExtractIf() {
  // A defaulted move leaves the source's shared pointers null, so the source releases nothing.
  if (!freed_pages_) return;  // moved from
  {
    auto freed = freed_pages_->lock();
    // The freed list is locked before the tracker.
    auto tracker = allocated_pages_->lock();
    for (const PageNumber page : collected_pages_) {
      // A page written in this transaction is freed at once; any other page may still be read by
      // an older snapshot, so it is queued on the freed list instead.
      if (!mem_->free_if_uncommitted(page, *tracker)) freed->push_back(page);
    }
  }
  // The range is dropped here, while mem_ still holds the page store; without this line, member
  // destruction would destroy mem_ before range_.
  range_.reset();
}

}  // namespace pelm
