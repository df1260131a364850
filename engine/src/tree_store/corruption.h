// The StorageError::Corrupted reports of tree walks that meet a damaged page. A walk never reads
// outside a page's block and never decodes such bytes; it stops with one of these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "page_store/page_number.h"
#include "pelm/error.h"

namespace pelm::corruption {

StorageError unknown_page_kind(PageNumber page, std::uint8_t kind);
StorageError malformed_leaf(PageNumber page);
StorageError malformed_branch(PageNumber page);
StorageError tree_too_deep(PageNumber page);
StorageError length_mismatch(PageNumber root, std::uint64_t stored, std::uint64_t found);

}  // namespace pelm::corruption
