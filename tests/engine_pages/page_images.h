// Small in-memory files of numbered pages for the page-cache tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pelm/testing/simulated_disk.h"

namespace pelm::test_images {

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kBig = std::size_t{1} << 30;

// A file of `pages` pages, page i filled with the byte i + 1.
inline std::shared_ptr<testing::SimulatedDisk> disk_of(std::size_t pages) {
  std::vector<std::uint8_t> image(pages * kPage);
  for (std::size_t i = 0; i < pages; ++i) {
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(i * kPage), kPage, static_cast<std::uint8_t>(i + 1));
  }
  return testing::SimulatedDisk::create(std::move(image));
}

inline std::uint64_t at(std::size_t page) { return page * kPage; }

}  // namespace pelm::test_images
