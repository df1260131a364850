/*
 * Builds one gzip member from any bytes with zlib, so tests can feed the importer NULs, CRs or bad
 * UTF-8 without fixture files.
 */
#pragma once
// Gzip members built in the tests, from any text.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::testing {

inline std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for a gzip header and CRC trailer instead of a zlib wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kavo::testing
