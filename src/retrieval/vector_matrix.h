#pragma once
// VectorMatrix: every quantized vector of one index in one contiguous allocation, laid out
// for the scoring kernels (retrieval/kernels.h): int8 as padded rows with a scale array,
// f16 as blocks of kF16BlockLanes entries, component-major. Positions are 0 .. size() - 1.
//
// Not thread-safe: the index guards it with its vectors lock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "retrieval/aligned.h"
#include "retrieval/kernels.h"
#include "retrieval/quantized_vector.h"

namespace kavo::retrieval {

class VectorMatrix {
 public:
  VectorMatrix(std::size_t dimension, bool use_f16);

  std::size_t size() const { return size_; }
  std::size_t dimension() const { return dimension_; }
  bool use_f16() const { return use_f16_; }
  // Bytes of an int8 row: the dimension rounded up to kInt8RowAlign.
  std::size_t stride() const { return stride_; }

  // Quantizes `components` (exactly dimension() of them) into a new last position.
  void append(std::span<const float> components);
  // Quantizes `components` into position `pos`, replacing what was there.
  void assign(std::size_t pos, std::span<const float> components);
  // append / assign of the components dequantize_int8(codes, scale) gives, without them in
  // between (int8 only; exactly dimension() codes).
  void append_requantized_int8(std::span<const std::int8_t> codes, float scale);
  void assign_requantized_int8(std::size_t pos, std::span<const std::int8_t> codes, float scale);
  // Moves the last entry into `pos` (when pos is not last) and drops the last position.
  void swap_remove(std::size_t pos);
  // Drops every entry; the allocation stays.
  void clear();
  // Makes room for `entries` entries in all.
  void reserve(std::size_t entries);

  // The vector at `pos` in its QuantizedVector form.
  QuantizedVector get(std::size_t pos) const;

  Int8Rows int8_rows() const { return {codes_.data(), scales_.data(), stride_, dimension_}; }
  F16Blocks f16_blocks() const { return {lanes_.data(), dimension_}; }
  std::size_t block_count() const { return (size_ + kF16BlockLanes - 1) / kF16BlockLanes; }

 private:
  std::size_t block_size() const { return dimension_ * kF16BlockLanes; }
  std::uint16_t* lane_base(std::size_t pos) {
    return lanes_.data() + (pos / kF16BlockLanes) * block_size() + pos % kF16BlockLanes;
  }
  const std::uint16_t* lane_base(std::size_t pos) const {
    return lanes_.data() + (pos / kF16BlockLanes) * block_size() + pos % kF16BlockLanes;
  }
  void write_f16(std::size_t pos, std::span<const float> components);

  std::size_t dimension_;
  bool use_f16_;
  std::size_t stride_;
  std::size_t size_ = 0;
  AlignedVector<std::int8_t> codes_;    // int8: size_ × stride_
  std::vector<float> scales_;           // int8: size_
  AlignedVector<std::uint16_t> lanes_;  // f16: ceil(size_ / 16) blocks
  std::vector<std::uint16_t> scratch_;  // f16: one quantized vector on its way in
};

}  // namespace kavo::retrieval
