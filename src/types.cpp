/*
 * Declares how Doc and Hit map to their JSON fields and offers two readers built on those
 * declarations. read_docs decodes an already-parsed value, and read_hits parses text. Each record
 * table is built on first use and returned by reference after that.
 */
#include "types.h"

#include "kjson/kjson.h"

namespace kavo {

const kjson::Record<Doc>& kjson_record(std::type_identity<Doc>) {
  // metadata is marked defaulted, so input that lacks it still decodes.
  static const kjson::Record<Doc> record{"Doc",
                                         {
                                             kjson::field<&Doc::id>("id"),
                                             kjson::field<&Doc::text>("text"),
                                             kjson::field<&Doc::metadata>("metadata", kjson::defaulted),
                                         }};
  return record;
}

const kjson::Record<Hit>& kjson_record(std::type_identity<Hit>) {
  static const kjson::Record<Hit> record{"Hit",
                                         {
                                             kjson::field<&Hit::id>("id"),
                                             kjson::field<&Hit::score>("score"),
                                             kjson::field<&Hit::metadata>("metadata", kjson::defaulted),
                                         }};
  return record;
}

std::expected<std::vector<Doc>, kjson::Error> read_docs(const nlohmann::json& value) {
  return kjson::from_value<std::vector<Doc>>(value);
}

std::expected<std::vector<Hit>, kjson::Error> read_hits(std::string_view text) {
  return kjson::from_text<std::vector<Hit>>(text);
}

}  // namespace kavo
