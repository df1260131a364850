/*
 * A fixed table of four quality levels, indexed by level 1 to 4, together with the model and
 * display names. A level outside 1 to 4, or a model value past the end of the enumeration, falls
 * back to the last entry.
 */
#include "config.h"

#include <array>

namespace kavo {

namespace {

constexpr std::array<std::string_view, 4> kModelNames{"SmallInt8", "SmallFp32", "BaseInt8", "BaseFp32"};
constexpr std::array<std::string_view, 4> kDisplayNames{"Fast", "Balanced", "Quality", "Best"};

constexpr std::array<QualityLevel, 4> kLevels{{
    {384, false, "int8", 1, EmbedderModel::SmallInt8, kDisplayNames[0]},
    {384, true, "fp16", 2, EmbedderModel::SmallFp32, kDisplayNames[1]},
    {768, false, "int8", 1, EmbedderModel::BaseInt8, kDisplayNames[2]},
    {768, true, "fp16", 2, EmbedderModel::BaseFp32, kDisplayNames[3]},
}};

// Out-of-range values of the enumeration read as its last model, like levels do.
std::size_t model_slot(EmbedderModel model) {
  auto value = static_cast<std::size_t>(model);
  return value < kModelNames.size() ? value : kModelNames.size() - 1;
}

}  // namespace

const QualityLevel& quality_level(std::uint8_t level) {
  // Level 0 or 5, for example, resolves to the last row, kLevels[3], the same as level 4.
  if (level >= 1 && level <= 4) return kLevels[level - 1];
  return kLevels[3];
}

std::string_view model_name(EmbedderModel model) { return kModelNames[model_slot(model)]; }

std::string_view display_name(EmbedderModel model) { return kDisplayNames[model_slot(model)]; }

}  // namespace kavo
