// Branch pages: k separator keys and k + 1 children, each child a page number and the checksum
// of its page. Every key in child i's subtree is <= key i; every key in child i + 1's is > key i.
//
// Layout (little-endian, offsets absolute, k = num_keys):
//   0          u8              kind = BRANCH
//   1          u8              reserved (written as zero)
//   2          u16             num_keys
//   4          4 bytes         reserved (written as zeros)
//   8          (k+1) x u128    child checksums
//   24 + 16k   (k+1) x u64     child page numbers, packed
//   32 + 24k   k x u32         key end offsets (only for variable-width keys)
//   next                       the keys, back to back
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "page_store/page_number.h"
#include "page_store/page_store.h"
#include "tree_store/page_layout.h"

namespace pelm {

// Allocation-free read view of one branch. Every read is checked against the block; what cannot
// be read comes back as none.
class BranchAccessor {
 public:
  // The block must hold at least the 4-byte header.
  BranchAccessor(ByteView page, Width key_width);

  std::size_t num_keys() const { return num_keys_; }
  std::size_t count_children() const { return num_keys_ + 1; }
  ByteView page() const { return page_; }

  std::optional<ByteView> key(std::size_t i) const;                // none for i >= k
  std::optional<PageNumber> child_page(std::size_t i) const;       // none for i > k
  std::optional<Checksum128> child_checksum(std::size_t i) const;  // none for i > k

  // The first child whose key is >= the query (the last child when every key is less), with its
  // page number; none when a probed key or the page number cannot be read.
  std::optional<std::pair<std::size_t, PageNumber>> child_for_key(ByteView query, KeyCompare compare) const;

  // The end offset of the last key: the bytes in use. None when it cannot be read.
  std::optional<std::size_t> total_length() const;

  // At least one key, and the children and every key inside the block, in order.
  bool is_well_formed() const;

  // Bytes a branch of k keys with this key byte total needs.
  static std::size_t required_bytes(std::size_t num_keys, std::size_t key_bytes, Width key_width);

 private:
  template <class Compare>
  std::optional<std::pair<std::size_t, PageNumber>> search(ByteView query, Compare compare) const;
  std::size_t key_section_start() const;
  std::optional<std::size_t> key_end(std::size_t i) const;

  ByteView page_;
  Width key_width_;
  std::size_t num_keys_;
};

// Collects the children and separator keys of one branch (keys as views that must outlive the
// builder) and writes one new branch, or two when splitting. The allocated-pages tracker is locked
// around the allocations.
class BranchBuilder {
 public:
  struct Child {
    PageNumber page;
    Checksum128 checksum;
  };
  struct Split {
    PageMut left;
    std::vector<std::uint8_t> key;  // the promoted key, written into neither page
    PageMut right;
  };

  BranchBuilder(PageStore& mem, AllocatedPagesTracker& allocated, std::size_t child_capacity, Width key_width);

  void push_child(PageNumber page, Checksum128 checksum);
  void push_key(ByteView key);
  // Every child, then every key, of a well-formed branch.
  void push_all(const BranchAccessor& accessor);
  void replace_child(std::size_t i, PageNumber page, Checksum128 checksum);

  std::size_t num_children() const { return children_.size(); }
  std::size_t num_keys() const { return keys_.size(); }
  const Child& child(std::size_t i) const { return children_[i]; }
  // The bytes one branch of everything collected needs.
  std::size_t required_bytes() const;
  // True when one branch would exceed a page and there are at least 3 keys.
  bool should_split() const;

  StorageResult<PageMut> build();
  // Left takes keys 0..g-1 with children 0..g, right keys g+1.. with children g+1..; g = k / 2.
  StorageResult<Split> build_split();

 private:
  StorageResult<PageMut> write(std::size_t first_key, std::size_t end_key, PageTrackerPolicy& tracker);

  PageStore& mem_;
  AllocatedPagesTracker& allocated_;
  Width key_width_;
  std::vector<Child> children_;
  std::vector<ByteView> keys_;
  std::size_t total_key_bytes_ = 0;
};

// Writes one branch page: child 0 first, then each key with the child to its right, in order.
// Its destructor checks that every announced key was written.
class RawBranchBuilder {
 public:
  RawBranchBuilder(MutableByteView page, std::size_t num_keys, Width key_width);
  RawBranchBuilder(const RawBranchBuilder&) = delete;
  RawBranchBuilder& operator=(const RawBranchBuilder&) = delete;
  ~RawBranchBuilder();

  void write_first_page(PageNumber page_number, Checksum128 checksum);
  void write_nth_key(ByteView key, PageNumber page_number, Checksum128 checksum, std::size_t n);

 private:
  void write_child(std::size_t i, PageNumber page_number, Checksum128 checksum);

  MutableByteView page_;
  Width key_width_;
  std::size_t num_keys_;
  std::size_t keys_written_ = 0;
  std::size_t next_key_start_;
};

// Rewrites one child slot of a writable branch in place.
class BranchMutator {
 public:
  explicit BranchMutator(MutableByteView page);
  void write_child_page(std::size_t i, PageNumber page_number, Checksum128 checksum);

 private:
  MutableByteView page_;
};

}  // namespace pelm
