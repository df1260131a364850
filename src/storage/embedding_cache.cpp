/*
 * Turns each text into a 33-byte key (the quality byte, then the SHA-256 digest of the text) and
 * each embedding into packed little-endian floats, and stores them in one table of a pelm
 * database. open creates the directory and the file; over creates the table in a committed write
 * transaction and only then registers the I/O failure log. get_batch and count each read under one
 * read transaction, and put_batch writes a whole batch in one write transaction. clear collects
 * the keys in a read transaction before deleting them in a separate write transaction. Read and
 * write failures become misses or WARN lines; only open, over and clear return errors.
 */
#include "storage/embedding_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "config.h"
#include "kjson/quote.h"
#include "logger/event.h"
#include "storage/db.h"
#include "storage/io_failure.h"

namespace kavo::storage {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::storage::embedding_cache";
// Bytes per stored component, one binary32 float.
constexpr std::size_t kFloatSize = 4;

}  // namespace

namespace embedding_cache {

namespace {

// The one-shot digest call looks the algorithm up on every call; fetching it once and keeping
// one context per thread makes a short text's digest several times cheaper.
const EVP_MD* sha256() {
  // Fetched on the first call under the language's thread-safe static initialization and kept for
  // the life of the process; a null result makes every cache_key call abort.
  static EVP_MD* md = ::EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Owns one EVP_MD_CTX for its whole lifetime; each digest reinitializes it first, so one context
// serves any number of texts in a row.
struct DigestContext {
  EVP_MD_CTX* ctx = ::EVP_MD_CTX_new();
  ~DigestContext() { ::EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Writes the quality at byte 0 and the 32-byte digest directly into bytes 1 to 32 of the key, so
// quality 3 gives a key whose first byte is 0x03 whatever the text.
CacheKey cache_key(std::uint8_t quality, std::string_view text) {
  CacheKey key{};
  key[kCacheKeyQualityOffset] = quality;
  // thread_local: each thread builds its own context on its first call and frees it when the
  // thread exits, so concurrent batches never share one.
  thread_local DigestContext digest;
  unsigned int length = 0;
  // The chain stops at the first failing step, which leaves length at 0 unless the final call ran;
  // the length check below then aborts as well.
  const bool ok = digest.ctx != nullptr && sha256() != nullptr &&
                  ::EVP_DigestInit_ex2(digest.ctx, sha256(), nullptr) == 1 &&
                  ::EVP_DigestUpdate(digest.ctx, text.data(), text.size()) == 1 &&
                  ::EVP_DigestFinal_ex(digest.ctx, key.data() + kCacheKeyDigestOffset, &length) == 1;
  // Only an allocation failure inside libcrypto can end here; a wrong key would poison the cache.
  if (!ok || length != kCacheKeyDigestSize) std::abort();
  return key;
}

// Both conditions must hold. For dimension 384, a vector of 383 components fails, and so does a
// vector of 384 components that holds a NaN or an infinity.
bool cacheable_vector(std::span<const float> vector, std::size_t dimension) {
  return vector.size() == dimension && std::ranges::all_of(vector, [](float c) { return std::isfinite(c); });
}

// The output is always 4 bytes per component, so an empty vector gives an empty value.
std::vector<std::uint8_t> encode_vector(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * kFloatSize);
  // On a little-endian host the in-memory floats already match the stored layout, so they are
  // copied in one step. The empty check keeps memcpy away from the data pointer of an empty span.
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
    return out;
  }
  std::uint8_t* p = out.data();
  // Other hosts write each component's bits least significant byte first: 1.0f, with bits
  // 0x3F800000, becomes the bytes 00 00 80 3F.
  for (float component : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(component);
    for (std::size_t i = 0; i < kFloatSize; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return out;
}

std::optional<std::vector<float>> decode_vector(std::span<const std::uint8_t> value, std::size_t dimension) {
  // The length must match exactly. For dimension 384, only a 1536-byte value decodes; a value of
  // 1535 or 1540 bytes is a miss.
  if (value.size() != dimension * kFloatSize) return std::nullopt;
  std::vector<float> out(dimension);
  if constexpr (std::endian::native == std::endian::little) {
    if (dimension != 0) std::memcpy(out.data(), value.data(), value.size());
  } else {
    const std::uint8_t* p = value.data();
    for (float& component : out) {
      std::uint32_t bits = 0;
      // Rebuilds each component from four bytes, taking the first byte as the lowest, which
      // mirrors encode_vector.
      for (std::size_t i = 0; i < kFloatSize; ++i) bits |= static_cast<std::uint32_t>(p[i]) << (8 * i);
      component = std::bit_cast<float>(bits);
      p += kFloatSize;
    }
  }
  // The check runs after decoding, so a stored NaN or infinity becomes a miss rather than a hit.
  if (!cacheable_vector(out, dimension)) return std::nullopt;
  return out;
}

}  // namespace embedding_cache

Result<std::shared_ptr<EmbeddingCache>> EmbeddingCache::open(const std::filesystem::path& path) {
  // An empty parent, as with a bare file name, means the current directory, and nothing needs to
  // be created.
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // 0777 before the umask
    if (ec) {
      // The error code's value is treated as an errno to build the I/O error text, and the quoted
      // directory is added as context.
      return std::unexpected(Error(pelm::IoError::from_errno(ec.value()).to_string())
                                 .context("Failed to create cache directory: " + kjson::debug_quote(parent.native())));
    }
  }
  auto database = pelm::Database::create(path);
  if (!database) {
    return std::unexpected(
        engine_error(database.error()).context("Failed to open embedding cache: " + kjson::debug_quote(path.native())));
  }
  // Table creation and failure logging happen in over, which callers that open the database
  // themselves also use.
  return over(std::move(*database), path);
}

Result<std::shared_ptr<EmbeddingCache>> EmbeddingCache::over(pelm::Database database, std::filesystem::path path) {
  {
    // Opening the table inside a write transaction creates it when it is missing, so later read
    // transactions can open it. The block ends this transaction before the database is watched and
    // moved.
    auto txn = database.begin_write();
    if (!txn) return std::unexpected(engine_error(txn.error()));
    if (auto t = txn->open_table(kEmbeddingCacheTable); !t) return std::unexpected(engine_error(t.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  }
  watch_for_io_failure(database, path);
  return std::make_shared<EmbeddingCache>(std::move(database), std::move(path));
}

std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch(std::span<const std::string> texts,
                                                                         std::uint8_t quality) const {
  // Every slot starts as a miss, so each early return below still yields an all-miss result with
  // one entry per text.
  std::vector<std::optional<std::vector<float>>> out(texts.size());
  auto txn = database_.begin_read();
  if (!txn) {
    KLOG_WARN(kTarget, "Embedding cache read failed: {}", txn.error().to_string());
    return out;
  }
  auto table = txn->open_table(kEmbeddingCacheTable);
  if (!table) {
    KLOG_WARN(kTarget, "Embedding cache table open failed: {}", table.error().to_string());
    return out;
  }
  // An empty table answers every text as a miss without hashing any of them.
  if (table->is_empty()) return out;
  const std::size_t dimension = quality_dimension(quality);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const CacheKey key = embedding_cache::cache_key(quality, texts[i]);
    // The lookup result has two layers, and both must be present before a decode runs;
    // decode_vector can still turn the value into a miss.
    auto value = table->get(pelm::ByteView(key));
    // A failed lookup is a miss, silently.
    if (value && *value) out[i] = embedding_cache::decode_vector(**value, dimension);
  }
  return out;
}

void EmbeddingCache::put_batch(std::span<const std::string> texts, std::span<const std::vector<float>> embeddings,
                               std::uint8_t quality) const {
  // One write transaction covers the whole batch, so the successful inserts are committed together
  // or not at all.
  auto txn = database_.begin_write();
  if (!txn) {
    KLOG_WARN(kTarget, "Embedding cache write failed: {}", txn.error().to_string());
    return;
  }
  {
    // The table lives inside this block, so it is released before the transaction commits.
    auto table = txn->open_table(kEmbeddingCacheTable);
    if (!table) {
      KLOG_WARN(kTarget, "Embedding cache table open for write failed: {}", table.error().to_string());
      return;
    }
    const std::size_t dimension = quality_dimension(quality);
    // Pairs run up to the shorter list: three texts with two embeddings store two entries and
    // ignore the third text.
    const std::size_t pairs = std::min(texts.size(), embeddings.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      // Only a vector of the level's length, every component finite, may become a hit later:
      // a broken reply of the daemon must not outlive the daemon's fault.
      if (!embedding_cache::cacheable_vector(embeddings[i], dimension)) continue;
      const CacheKey key = embedding_cache::cache_key(quality, texts[i]);
      const auto value = embedding_cache::encode_vector(embeddings[i]);
      // A failed insert is only logged, and the loop moves on. The inserts before and after it are
      // still committed.
      if (auto r = table->insert(pelm::ByteView(key), pelm::ByteView(value)); !r) {
        KLOG_WARN(kTarget, "Embedding cache insert failed: {}", r.error().to_string());
      }
    }
  }
  // The commit runs even after failed inserts, and even when every vector was skipped.
  if (auto c = txn->commit(); !c) KLOG_WARN(kTarget, "Embedding cache commit failed: {}", c.error().to_string());
}

// Any failure reads as an empty cache.
std::uint64_t EmbeddingCache::count() const {
  auto txn = database_.begin_read();
  if (!txn) return 0;
  auto table = txn->open_table(kEmbeddingCacheTable);
  if (!table) return 0;
  return table->len();
}

std::uint64_t EmbeddingCache::size_bytes() const { return file_size_bytes(path_); }

Result<void> EmbeddingCache::clear() const {
  // Keys are copied out of the read transaction so that the removals can run later in a separate
  // write transaction.
  std::vector<std::vector<std::uint8_t>> keys;
  {
    auto txn = database_.begin_read();
    if (!txn) return std::unexpected(engine_error(txn.error()));
    auto table = txn->open_table(kEmbeddingCacheTable);
    if (!table) return std::unexpected(engine_error(table.error()));
    auto range = table->iter();
    if (!range) return std::unexpected(engine_error(range.error()));
    // len() serves only to size the vector; the scan itself decides which keys are collected.
    keys.reserve(table->len());
    while (auto item = range->next()) {
      // An entry that cannot be read would survive the clear: refuse instead of half-clearing.
      if (!*item) return std::unexpected(engine_error(item->error()));
      keys.push_back(std::move((*item)->first));
    }
  }
  // An empty scan returns success without opening a write transaction.
  if (keys.empty()) return {};
  auto txn = database_.begin_write();
  if (!txn) return std::unexpected(engine_error(txn.error()));
  {
    auto table = txn->open_table(kEmbeddingCacheTable);
    if (!table) return std::unexpected(engine_error(table.error()));
    for (const auto& key : keys) {
      // A key already gone (another clear) is fine; a failed removal rolls everything back.
      if (auto r = table->remove(pelm::ByteView(key)); !r) return std::unexpected(engine_error(r.error()));
    }
  }
  // Removals become visible to readers only when this commit succeeds.
  if (auto c = txn->commit(); !c) return std::unexpected(engine_error(c.error()));
  return {};
}

}  // namespace kavo::storage
