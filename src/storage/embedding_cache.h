#pragma once
// EmbeddingCache: every embedding the daemon computed, in "embedding_cache.pelm" of the data
// directory, table "embedding_cache" ("&[u8]" -> "&[u8]").
//
//   key    33 bytes: [0] the quality byte as the caller gives it (not clamped),
//                    [1, 33) SHA-256 of the text's bytes, unchanged
//   value  the vector's components as little-endian IEEE binary32, no header
//
// Only vectors of the level's dimension (quality_dimension) whose components are all finite are
// written, and a stored value whose length is not 4 x that dimension, or that holds an infinity
// or a NaN, reads as a miss: a short, surplus or overflowing reply of the daemon never becomes
// a cache hit, and an entry written before that rule is asked for again.
//
// Nothing expires. Reads never fail (a failure is a miss), writes never fail (a failure is a
// WARN line, target "kavo_embedder_lib::storage::embedding_cache"); only clear reports errors.
//
// Thread-safety: every operation may run from any thread at any time; reads see one committed
// state each, writes wait for the engine's single writer. get_batch and count are read
// transactions; put_batch and clear commit and so block for a data sync.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "pelm/database.h"

namespace kavo::storage {

inline constexpr std::string_view kEmbeddingCacheFileName = "embedding_cache.pelm";
inline constexpr pelm::TableDefinition<pelm::ByteView, pelm::ByteView> kEmbeddingCacheTable("embedding_cache");

inline constexpr std::size_t kCacheKeyQualityOffset = 0;
inline constexpr std::size_t kCacheKeyDigestOffset = 1;
inline constexpr std::size_t kCacheKeyDigestSize = 32;
inline constexpr std::size_t kCacheKeySize = kCacheKeyDigestOffset + kCacheKeyDigestSize;
using CacheKey = std::array<std::uint8_t, kCacheKeySize>;

namespace embedding_cache {

// The quality byte, then the SHA-256 digest of the text.
CacheKey cache_key(std::uint8_t quality, std::string_view text);

// Whether a vector may be cached: `dimension` components, each finite.
bool cacheable_vector(std::span<const float> vector, std::size_t dimension);

// The stored value of a vector: each component little-endian, 4 bytes.
std::vector<std::uint8_t> encode_vector(std::span<const float> vector);
// The vector of a stored value, or none (a miss) when its length is not 4 x `dimension` or a
// component is not finite.
std::optional<std::vector<float>> decode_vector(std::span<const std::uint8_t> value, std::size_t dimension);

}  // namespace embedding_cache

class EmbeddingCache {
 public:
  // Creates the parent directory when missing, opens (creating) the database and its table.
  // Errors: "Failed to create cache directory: {parent:?}" (I/O error beneath);
  // "Failed to open embedding cache: {path:?}" (the engine's open error beneath); the engine's
  // error text when the table cannot be created.
  static Result<std::shared_ptr<EmbeddingCache>> open(const std::filesystem::path& path);
  // The same over a database the caller opened (tests inject disk faults this way).
  static Result<std::shared_ptr<EmbeddingCache>> over(pelm::Database database, std::filesystem::path path);

  EmbeddingCache(pelm::Database database, std::filesystem::path path)
      : path_(std::move(path)), database_(std::move(database)) {}
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The open database (for benchmarks that read it raw beside the cache).
  const pelm::Database& database() const { return database_; }

  // One entry per text, in order: the cached vector, or none. One read transaction.
  std::vector<std::optional<std::vector<float>>> get_batch(std::span<const std::string> texts,
                                                           std::uint8_t quality) const;

  // Writes texts[i] -> embeddings[i] up to the shorter list, skipping vectors that are not
  // cacheable_vector at the level's dimension. One write transaction, committed even when nothing was
  // written; failures are WARN lines only.
  void put_batch(std::span<const std::string> texts, std::span<const std::vector<float>> embeddings,
                 std::uint8_t quality) const;

  // The number of entries (the table's own count, no scan); 0 on any failure.
  std::uint64_t count() const;

  // The file's length; 0 when it cannot be read.
  std::uint64_t size_bytes() const;

  // Removes every entry present when the scan ran (entries written afterwards stay). An empty
  // cache commits nothing. All or nothing: an unreadable entry or a failed removal ends the
  // clear with its error and nothing removed; so do begin, open and commit failures.
  Result<void> clear() const;

 private:
  std::filesystem::path path_;
  pelm::Database database_;
};

}  // namespace kavo::storage
