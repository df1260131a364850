#pragma once
// Quality levels: the one byte that fixes a namespace's vector length, its stored
// precision and the embedding model that serves it. Every mapping is a plain function
// of the byte; a byte outside 1..4 reads as level 4.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavo {

// The embedding model that serves a level. The values are fixed: they index the
// display names and travel as bytes.
enum class EmbedderModel : std::uint8_t {
  SmallInt8 = 0,
  SmallFp32 = 1,
  BaseInt8 = 2,
  BaseFp32 = 3,
};

// Everything a level fixes.
struct QualityLevel {
  std::size_t dimension;        // 384 or 768
  bool use_f16;                 // true: half precision; false: int8 with a scale
  std::string_view precision;   // "int8" or "fp16", as replies name it
  std::size_t bytes_per_value;  // stored size of one component
  EmbedderModel model;
  std::string_view display_name;  // "Fast", "Balanced", "Quality", "Best"
};

// The row of `level`; 0 and 5..255 give the row of level 4.
const QualityLevel& quality_level(std::uint8_t level);

inline std::size_t quality_dimension(std::uint8_t level) { return quality_level(level).dimension; }
inline bool quality_use_f16(std::uint8_t level) { return quality_level(level).use_f16; }
inline EmbedderModel quality_model(std::uint8_t level) { return quality_level(level).model; }
inline std::string_view quality_display_name(std::uint8_t level) { return quality_level(level).display_name; }

// The model's name as written in code: "SmallInt8", "SmallFp32", "BaseInt8", "BaseFp32".
std::string_view model_name(EmbedderModel model);

// "Fast", "Balanced", "Quality" or "Best", indexed by the model's value.
std::string_view display_name(EmbedderModel model);

}  // namespace kavo
