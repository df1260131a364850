/*
 * Adds and removes pages through OpenTable, looking each up first since claim assumes an absent
 * key and erase needs the entry's slot.
 */
#include "page_store/page_number_set.h"

#include "util/assert.h"

namespace pelm {

bool PageNumberSet::insert(PageNumber page) {
  PELM_ASSERT(page.page_order != Policy::kEmptyOrder, "page {} has a reserved order", page);
  if (table_.find(page) != nullptr) return false;
  table_.claim(page) = page;
  return true;
}

bool PageNumberSet::erase(PageNumber page) {
  PageNumber* slot = table_.find(page);
  if (slot == nullptr) return false;
  table_.erase(*slot);
  return true;
}

}  // namespace pelm
