// The comparison's view of one key-value engine: pelm and each peer behind the same calls, each
// at its own full-durability setting. Keys are 16 bytes (or 8 for the import shape), values bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvbench {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A read handle for one thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // The value's length, or -1 when the key is absent.
  virtual long get(View key) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;

  // All pairs in one durable transaction.
  virtual void put_all(const std::vector<Bytes>& keys, const std::function<View(std::size_t)>& value) = 0;
  // Removes the keys in one durable transaction.
  virtual void remove_all(const std::vector<Bytes>& keys) = 0;
  // One durable commit holding one put.
  virtual void put_one(View key, View value) = 0;
  virtual std::unique_ptr<Reader> reader() = 0;
  // Visits every pair in key order; answers the count.
  virtual std::uint64_t scan() = 0;
  // Closes the engine (making everything durable) and answers the bytes its files hold.
  virtual std::uint64_t close_and_size() = 0;
};

// Each factory opens (creating) the engine's files under `dir`.
std::unique_ptr<Engine> open_pelm(const std::filesystem::path& dir);
#ifdef KVBENCH_LMDB
std::unique_ptr<Engine> open_lmdb(const std::filesystem::path& dir);
#endif
#ifdef KVBENCH_SQLITE
std::unique_ptr<Engine> open_sqlite(const std::filesystem::path& dir);
#endif
#ifdef KVBENCH_ROCKSDB
std::unique_ptr<Engine> open_rocksdb(const std::filesystem::path& dir);
#endif

// The bytes of every regular file under `path` (a file or a directory).
std::uint64_t bytes_on_disk(const std::filesystem::path& path);

}  // namespace kvbench
