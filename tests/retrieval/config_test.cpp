/*
 * Checks the quality-level table. Bytes 1 to 4 each map to their own row of dimension, precision,
 * bytes per value and model, and every other byte (0, 5, 9 and 255 are tried) reads as level 4.
 * The single-field accessors and the model name functions must agree with that row, and the model
 * enum keeps the values 0 to 3.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// One expected row: level is narrowed to a byte before the lookup, and the other fields are what
// that byte must produce.
struct LevelCase {
  int level;
  std::size_t dimension;
  bool use_f16;
  std::string_view precision;
  std::size_t bytes_per_value;
  EmbedderModel model;
  std::string_view model_name;
  std::string_view display_name;
};

TEST(QualityLevel, EveryByteMapsToItsRowAndUndefinedBytesReadAsLevelFour) {
  const LevelCase cases[] = {
      {1, 384, false, "int8", 1, EmbedderModel::SmallInt8, "SmallInt8", "Fast"},
      {2, 384, true, "fp16", 2, EmbedderModel::SmallFp32, "SmallFp32", "Balanced"},
      {3, 768, false, "int8", 1, EmbedderModel::BaseInt8, "BaseInt8", "Quality"},
      {4, 768, true, "fp16", 2, EmbedderModel::BaseFp32, "BaseFp32", "Best"},
      {0, 768, true, "fp16", 2, EmbedderModel::BaseFp32, "BaseFp32", "Best"},
      {5, 768, true, "fp16", 2, EmbedderModel::BaseFp32, "BaseFp32", "Best"},
      {9, 768, true, "fp16", 2, EmbedderModel::BaseFp32, "BaseFp32", "Best"},
      {255, 768, true, "fp16", 2, EmbedderModel::BaseFp32, "BaseFp32", "Best"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const auto level = static_cast<std::uint8_t>(c.level);
    const QualityLevel& row = quality_level(level);
    EXPECT_EQ(row.dimension, c.dimension);
    EXPECT_EQ(row.use_f16, c.use_f16);
    EXPECT_EQ(row.precision, c.precision);
    EXPECT_EQ(row.bytes_per_value, c.bytes_per_value);
    EXPECT_EQ(row.model, c.model);
    EXPECT_EQ(quality_dimension(level), c.dimension);
    EXPECT_EQ(quality_use_f16(level), c.use_f16);
    EXPECT_EQ(quality_model(level), c.model);
    EXPECT_EQ(quality_display_name(level), c.display_name);
    EXPECT_EQ(model_name(c.model), c.model_name);
    EXPECT_EQ(display_name(c.model), c.display_name);
  }
}

// Pins the numeric values, so any reordering of the enumerators fails here.
TEST(QualityLevel, ModelValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(EmbedderModel::SmallInt8), 0);
  EXPECT_EQ(static_cast<int>(EmbedderModel::SmallFp32), 1);
  EXPECT_EQ(static_cast<int>(EmbedderModel::BaseInt8), 2);
  EXPECT_EQ(static_cast<int>(EmbedderModel::BaseFp32), 3);
}

}  // namespace
}  // namespace kavo
