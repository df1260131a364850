/*
 * Holds each position's quantized vector in one of two layouts: int8 as a row of stride_ bytes in
 * codes_ with its scale in scales_, or binary16 as one lane of a block of kF16BlockLanes positions
 * in lanes_, component by component. Appends grow the storage by one row or, at a block boundary,
 * by one zeroed block. swap_remove copies the last position into the freed one and shrinks, so
 * positions stay dense from 0. The requantized calls are int8 only and go through requantize_int8
 * instead of floats.
 */
#include "retrieval/vector_matrix.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kavo::retrieval {

// The stride rounds the dimension up to a multiple of kInt8RowAlign, never below one unit, so
// dimension 0 still gets a nonzero stride. scratch_ is only needed on the f16 path.
VectorMatrix::VectorMatrix(std::size_t dimension, bool use_f16)
    : dimension_(dimension),
      use_f16_(use_f16),
      stride_(std::max<std::size_t>(kInt8RowAlign, (dimension + kInt8RowAlign - 1) / kInt8RowAlign * kInt8RowAlign)),
      scratch_(use_f16 ? dimension : 0) {}

void VectorMatrix::append(std::span<const float> components) {
  assert(components.size() == dimension_);
  const std::size_t pos = size_;
  if (use_f16_) {
    // A block is added only when pos opens one; zero fill keeps the unused lanes of the last block
    // at zero.
    if (pos % kF16BlockLanes == 0) lanes_.resize(lanes_.size() + block_size(), 0);
    write_f16(pos, components);
  } else {
    // The row is grown before its address is taken, since resize can reallocate; the padding bytes
    // past the dimension stay zero.
    codes_.resize(codes_.size() + stride_, 0);
    scales_.push_back(quantize_int8(components, codes_.data() + pos * stride_));
  }
  ++size_;
}

void VectorMatrix::assign(std::size_t pos, std::span<const float> components) {
  assert(pos < size_ && components.size() == dimension_);
  if (use_f16_) {
    write_f16(pos, components);
  } else {
    scales_[pos] = quantize_int8(components, codes_.data() + pos * stride_);
  }
}

void VectorMatrix::append_requantized_int8(std::span<const std::int8_t> codes, float scale) {
  assert(!use_f16_ && codes.size() == dimension_);
  const std::size_t pos = size_;
  codes_.resize(codes_.size() + stride_, 0);
  scales_.push_back(requantize_int8(codes, scale, codes_.data() + pos * stride_));
  ++size_;
}

void VectorMatrix::assign_requantized_int8(std::size_t pos, std::span<const std::int8_t> codes, float scale) {
  assert(!use_f16_ && pos < size_ && codes.size() == dimension_);
  scales_[pos] = requantize_int8(codes, scale, codes_.data() + pos * stride_);
}

void VectorMatrix::write_f16(std::size_t pos, std::span<const float> components) {
  quantize_f16(components, scratch_.data());
  std::uint16_t* lane = lane_base(pos);
  // Component i of position pos lies i × kF16BlockLanes past the lane base. For example, with L
  // lanes, pos = L + 2 and i = 3, the offset is block_size() + 3L + 2.
  for (std::size_t i = 0; i < dimension_; ++i) lane[i * kF16BlockLanes] = scratch_[i];
}

void VectorMatrix::swap_remove(std::size_t pos) {
  assert(pos < size_);
  const std::size_t last = size_ - 1;
  if (use_f16_) {
    std::uint16_t* to = lane_base(pos);
    std::uint16_t* from = lane_base(last);
    for (std::size_t i = 0; i < dimension_; ++i) {
      // The vacated lane is zeroed, so the padding of the last block stays zero. When pos is last,
      // the copy lands on itself and is then cleared.
      to[i * kF16BlockLanes] = from[i * kF16BlockLanes];
      from[i * kF16BlockLanes] = 0;
    }
    // When last was the first lane of its block, that block becomes empty and is dropped.
    if (last % kF16BlockLanes == 0) lanes_.resize(lanes_.size() - block_size());
  } else {
    if (pos != last) {
      std::memcpy(codes_.data() + pos * stride_, codes_.data() + last * stride_, stride_);
      scales_[pos] = scales_[last];
    }
    codes_.resize(codes_.size() - stride_);
    scales_.pop_back();
  }
  --size_;
}

void VectorMatrix::clear() {
  codes_.clear();
  scales_.clear();
  lanes_.clear();
  size_ = 0;
}

void VectorMatrix::reserve(std::size_t entries) {
  // Grow at least geometrically, so that many small batches stay amortised.
  auto grow = [](auto& v, std::size_t want) {
    // Capacity 100 with want 120 reserves 200; with want 250 it reserves 250.
    if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
  };
  if (use_f16_) {
    // Rounds entries up to whole blocks.
    grow(lanes_, (entries + kF16BlockLanes - 1) / kF16BlockLanes * block_size());
  } else {
    grow(codes_, entries * stride_);
    grow(scales_, entries);
  }
}

QuantizedVector VectorMatrix::get(std::size_t pos) const {
  assert(pos < size_);
  if (use_f16_) {
    QuantizedVector::F16 value{std::vector<std::uint16_t>(dimension_)};
    const std::uint16_t* lane = lane_base(pos);
    for (std::size_t i = 0; i < dimension_; ++i) value.data[i] = lane[i * kF16BlockLanes];
    return QuantizedVector(std::move(value));
  }
  const std::int8_t* row = codes_.data() + pos * stride_;
  return QuantizedVector(QuantizedVector::Int8{std::vector<std::int8_t>(row, row + dimension_), scales_[pos]});
}

}  // namespace kavo::retrieval
