// Structural checks of a whole tree, for tests: every page a well-formed leaf or branch, keys
// strictly increasing within and across pages and within their separators' bounds, all leaves at
// one depth, the entry count equal to the header's, and the checksum held for every page as the
// rule asks. Reports the first violation as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "page_store/btree_header.h"
#include "page_store/page_store.h"
#include "tree_store/page_layout.h"

namespace pelm::testing {

enum class ChecksumRule : std::uint8_t {
  // During a transaction: pages written in it carry PENDING_CHECKSUM, all others their checksum.
  PendingWhileUncommitted,
  // After the commit's checksum pass: every page carries its checksum.
  AllFinal,
};

struct TreeShape {
  std::size_t depth = 0;  // levels; 0 for an empty tree
  std::size_t leaves = 0;
  std::size_t branches = 0;
  std::uint64_t pairs = 0;
  std::vector<PageNumber> pages;  // every page of the tree, pre-order
};

std::expected<TreeShape, std::string> check_tree(PageStore& mem, const std::optional<BtreeHeader>& root,
                                                 const TreeLayout& layout, ChecksumRule rule);

}  // namespace pelm::testing
