/*
 * Converts a TypeName to and from its stored form, which is one classification byte followed by
 * the name's bytes, and formats it for debugging. from_bytes accepts only classification bytes 1
 * and 2, and only names that are valid UTF-8.
 */
#include "pelm/types.h"

#include <fmt/format.h>

#include "kbase/utf8.h"

namespace pelm {

std::vector<std::uint8_t> TypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(1 + name_.size());
  out.push_back(static_cast<std::uint8_t>(classification_));
  out.insert(out.end(), name_.begin(), name_.end());
  return out;
}

std::optional<TypeName> TypeName::from_bytes(ByteView bytes) {
  // An empty input has no classification byte and is refused, while a lone byte 1 or 2 decodes to
  // an empty name.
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
  // {:?} prints the name quoted, with escapes; the doubled braces print as literal braces.
  return fmt::format("TypeName {{ classification: {}, name: {:?} }}", classification_word(classification_),
                     std::string_view(name_));
}

std::string TypeName::debug_alternate() const {
  return fmt::format("TypeName {{\n    classification: {},\n    name: {:?},\n}}", classification_word(classification_),
                     std::string_view(name_));
}

bool is_utf8(ByteView bytes) {
  return kbase::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace pelm
