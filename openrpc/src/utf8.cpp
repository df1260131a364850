#include "openrpc/utf8.h"

#include <fmt/format.h>

namespace openrpc::utf8 {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The sequence that starts at bytes[i]: its length when it is well formed, else the
// length of its maximal invalid prefix (at least 1), which decode_lossy replaces.
struct Step {
  std::size_t len;
  bool valid;
  bool truncated;  // the text ended inside a sequence that was valid so far
};

Step step_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= bytes.size()) return {k, false, true};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {k, false, false};
  }
  return {need, true, false};
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (!s.valid) {
      return Utf8Error{i, s.truncated ? std::nullopt : std::optional<std::size_t>(s.len)};
    }
    i += s.len;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step s = step_at(bytes, i);
    if (s.valid) {
      out.append(bytes.substr(i, s.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.len;
  }
  return out;
}

}  // namespace openrpc::utf8
