#include "pelm/types.h"

#include <fmt/format.h>

namespace pelm {

std::vector<std::uint8_t> TypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(1 + name_.size());
  out.push_back(static_cast<std::uint8_t>(classification_));
  out.insert(out.end(), name_.begin(), name_.end());
  return out;
}

std::optional<TypeName> TypeName::from_bytes(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  Classification classification;
  switch (bytes[0]) {
    case 1: classification = Classification::Internal; break;
    case 2: classification = Classification::UserDefined; break;
    default: return std::nullopt;
  }
  const ByteView name = bytes.subspan(1);
  if (!is_utf8(name)) return std::nullopt;
  return TypeName(classification, std::string(name.begin(), name.end()));
}

namespace {
std::string_view classification_word(Classification c) {
  return c == Classification::Internal ? "Internal" : "UserDefined";
}
}  // namespace

std::string TypeName::debug() const {
  return fmt::format("TypeName {{ classification: {}, name: {:?} }}", classification_word(classification_),
                     std::string_view(name_));
}

std::string TypeName::debug_alternate() const {
  return fmt::format("TypeName {{\n    classification: {},\n    name: {:?},\n}}",
                     classification_word(classification_), std::string_view(name_));
}

bool is_utf8(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace pelm
