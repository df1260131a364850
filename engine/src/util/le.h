// Little-endian loads and stores of fixed-width integers at unaligned addresses, under the
// engine's own names.
#pragma once

#include <bit>

#include "kbase/little_endian.h"

namespace pelm::util {

static_assert(std::endian::native == std::endian::little, "the engine assumes a little-endian host");

using kbase::load_le16;
using kbase::load_le32;
using kbase::load_le64;
using kbase::store_le16;
using kbase::store_le32;
using kbase::store_le64;

}  // namespace pelm::util
