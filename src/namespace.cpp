#include "namespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "config.h"
#include "kjson/kjson.h"
#include "storage/vector_blob.h"
#include "logger/event.h"

namespace kavo {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::namespace";
constexpr std::size_t kMaxNameCharacters = 64;
constexpr std::string_view kDefaultNamespace = "default";
constexpr std::size_t kLoadChunk = 4096;  // documents read before they go to the index

Error os_error(int code) { return Error(pelm::IoError::from_errno(code).to_string()); }

bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Creates `dir` unless it exists; an existing entry must be a real directory, never a link,
// so that nothing below the data directory leads out of it. `*made` tells whether this call
// created it.
std::error_code make_real_directory(const std::filesystem::path& dir, bool* made) {
  *made = ::mkdir(dir.c_str(), 0777) == 0;
  if (*made) return {};
  const int err = errno;
  if (err != EEXIST) return {err, std::generic_category()};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
  return {};
}

// An existing file that is a link (or not a regular file) is refused, as an open with
// O_NOFOLLOW would; a missing one is fine (the engine creates it).
std::error_code refuse_link(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0)
    return errno == ENOENT ? std::error_code{} : std::error_code{errno, std::generic_category()};
  if (S_ISLNK(st.st_mode)) return {ELOOP, std::generic_category()};
  if (!S_ISREG(st.st_mode)) return {EINVAL, std::generic_category()};
  return {};
}

// Whether the entry at `path` exists (a link is not followed). Only a definite "no" counts as
// absent: ENOENT, or ENOTDIR for a path below something that is not a directory. Any other
// failure (EIO from a failing disk, EACCES) is returned, since taking such an entry for missing
// would let a create treat a store that is there as one of its own.
std::expected<bool, std::error_code> entry_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(std::error_code{errno, std::generic_category()});
}

// A store file that one build of a namespace made itself, with O_EXCL, so that nobody else's
// file is ever taken for it. Only such a file is removed when the build fails, and only while
// nobody holds it: the removal first takes the lock every open of a database takes, so a file
// that another process has opened a database on meanwhile stays.
class NewStoreFile {
 public:
  // Creates `path`; none when something is already there.
  static std::expected<std::optional<NewStoreFile>, std::error_code> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return NewStoreFile(path, fd);
    if (errno == EEXIST) return std::nullopt;
    return std::unexpected(std::error_code{errno, std::generic_category()});
  }
  NewStoreFile(NewStoreFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  NewStoreFile& operator=(NewStoreFile&&) = delete;
  ~NewStoreFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock remove() may have taken
  }

  // Unlinks the file unless someone holds its lock or the path no longer names it.
  void remove() const {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd_, &mine) != 0 || ::lstat(path_.c_str(), &named) != 0) return;
    if (mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) ::unlink(path_.c_str());
  }

 private:
  NewStoreFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// What one build of a namespace made on disk, removed again when the build fails: only what
// did not exist before it, files first, and a directory only while it is empty.
struct MadeOnDisk {
  std::filesystem::path namespace_dir;
  std::filesystem::path quality_dir;
  std::filesystem::path store;
  bool made_namespace_dir = false;
  bool made_quality_dir = false;
  std::optional<NewStoreFile> new_store;

  void remove() const {
    if (new_store) new_store->remove();
    if (made_quality_dir) ::rmdir(quality_dir.c_str());
    if (made_namespace_dir) ::rmdir(namespace_dir.c_str());
  }
};

std::filesystem::path quality_dir_of(const std::filesystem::path& data_dir, std::string_view name,
                                     std::uint8_t quality) {
  return data_dir / std::string(name) / ("q" + std::to_string(quality));
}

// The blob length a vector of the level takes: 4 + d bytes at int8, 2 x d at half precision.
std::size_t blob_bytes(std::uint8_t quality) {
  const QualityLevel& level = quality_level(quality);
  return level.use_f16 ? 2 * level.dimension : 4 + level.dimension;
}

// Opens the namespace's store, whose entry must be missing or a regular file (a link is not
// followed). A build that promises a stored namespace makes a missing file itself first, so
// that its clean-up can tell the file it made from one that someone else made or holds.
Result<std::unique_ptr<storage::Storage>> open_store(MadeOnDisk& made, StoreFailure on_store_failure, bool use_f16) {
  auto refused = [&](std::error_code ec) -> Result<std::unique_ptr<storage::Storage>> {
    return std::unexpected(
        os_error(ec.value()).context("Failed to open database at " + kjson::debug_quote(made.store.native())));
  };
  if (on_store_failure == StoreFailure::fail) {
    auto present = entry_present(made.store);
    if (!present) return refused(present.error());
    if (!*present) {
      auto created = NewStoreFile::create(made.store);
      if (!created) return refused(created.error());
      // None: someone else made it since, and it is theirs.
      if (*created) made.new_store.emplace(std::move(**created));
    }
  }
  if (auto ec = refuse_link(made.store)) return refused(ec);
  return storage::Storage::open(made.quality_dir, use_f16);
}

}  // namespace

std::expected<void, std::string> validate_namespace_name(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("Namespace name cannot be empty"));
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  std::size_t characters = 0;
  for (char c : name) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters > kMaxNameCharacters)
    return std::unexpected(std::string("Namespace name cannot exceed 64 characters"));
  for (char c : name) {
    if (!is_name_character(c)) return std::unexpected(std::string("Namespace name must be alphanumeric (with _ or -)"));
  }
  return {};
}

// ---- NamespaceState ----

NamespaceState::NamespaceState(NamespaceConfig config, std::filesystem::path quality_dir)
    : config_(std::move(config)),
      quality_dir_(std::move(quality_dir)),
      kvs_path_(quality_dir_ / storage::kKvsFileName) {}

NamespaceState::~NamespaceState() = default;

void NamespaceState::replace_stores_for_testing(std::unique_ptr<storage::Storage> store,
                                                std::shared_ptr<storage::KvsStorage> kvs) {
  std::lock_guard writer(writer_);
  std::unique_lock slot(kvs_lock_);
  storage_ = std::move(store);
  kvs_ = std::move(kvs);
  index_->clear();
}

Result<std::unique_ptr<NamespaceState>> NamespaceState::open(NamespaceConfig config,
                                                             const std::filesystem::path& data_dir,
                                                             StoreFailure on_store_failure) {
  const QualityLevel& level = quality_level(config.quality);
  MadeOnDisk made;
  made.namespace_dir = data_dir / config.name;
  made.quality_dir = quality_dir_of(data_dir, config.name, config.quality);
  made.store = made.quality_dir / storage::kRagFileName;
  // Undoes this call's own mkdirs and new store file when a stored namespace was asked for.
  auto fail = [&](Error error) -> Result<std::unique_ptr<NamespaceState>> {
    if (on_store_failure == StoreFailure::fail) made.remove();
    return std::unexpected(std::move(error));
  };

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (!ec) ec = make_real_directory(made.namespace_dir, &made.made_namespace_dir);
  if (!ec) ec = make_real_directory(made.quality_dir, &made.made_quality_dir);
  if (ec) {
    return fail(os_error(ec.value())
                    .context("Failed to create namespace directory: " + kjson::debug_quote(made.quality_dir.native())));
  }

  std::unique_ptr<NamespaceState> state(new NamespaceState(std::move(config), made.quality_dir));
  const std::string& name = state->config_.name;

  auto store = open_store(made, on_store_failure, level.use_f16);
  if (store) {
    state->storage_ = std::move(*store);
  } else if (on_store_failure == StoreFailure::fail) {
    return fail(std::move(store.error()));
  } else {
    KLOG_WARN(kTarget, "Failed to open storage for namespace '{}': {} (documents won't be stored)", name,
              store.error().message());
  }

  state->index_ = std::make_unique<retrieval::QuantizedIndex>(level.dimension, level.use_f16);

  if (state->storage_) {
    const std::size_t expected_bytes = blob_bytes(state->config_.quality);
    // The stored vectors go to the index in their quantized form, in chunks whose buffers
    // are reused: no per-document allocation beyond the id and the metadata.
    std::vector<std::string> ids;
    std::vector<float> scales;
    std::vector<std::int8_t> codes;
    std::vector<std::uint16_t> halves;
    std::vector<std::optional<nlohmann::json>> metadata;
    std::size_t loaded_count = 0;
    auto add_chunk = [&] {
      // Every vector has the level's length, so the add takes them all.
      (void)state->index_->add_quantized_with_metadata(ids, {scales, codes, halves}, metadata);
      loaded_count += ids.size();
      ids.clear();
      scales.clear();
      codes.clear();
      halves.clear();
      metadata.clear();
    };
    auto reserve = [&](std::uint64_t vector_rows) { state->index_->reserve(static_cast<std::size_t>(vector_rows)); };
    auto loaded = state->storage_->visit_all(
        [&](const storage::Storage::StoredRow& row) {
          if (row.vector_blob == nullptr) return;  // not indexed; its text stays in the store
          if (row.vector_blob->size() != expected_bytes) {
            KLOG_WARN(kTarget, "Skipped document '{}' of namespace '{}': stored vector has {} bytes", row.id, name,
                      row.vector_blob->size());
            return;
          }
          ids.push_back(row.id);
          if (level.use_f16) {
            storage::append_blob_halves(*row.vector_blob, halves);
          } else {
            const auto stored = storage::blob_int8_codes(*row.vector_blob);
            codes.insert(codes.end(), stored.begin(), stored.end());
            scales.push_back(storage::blob_int8_scale(*row.vector_blob));
          }
          std::optional<nlohmann::json>& meta = metadata.emplace_back();
          if (row.meta_text != nullptr) {
            // A row that is not JSON reads as no metadata.
            const std::string_view text(reinterpret_cast<const char*>(row.meta_text->data()), row.meta_text->size());
            if (auto parsed = kjson::parse(text)) meta = std::move(*parsed);
          }
          if (ids.size() == kLoadChunk) add_chunk();
        },
        reserve);
    if (!loaded) {
      // A store that opens but cannot be read back is not started empty: that would let a
      // later clear or delete destroy documents nobody could see.
      state->storage_.reset();
      return fail(std::move(loaded.error()));
    }
    if (!ids.empty()) add_chunk();
    if (loaded_count != 0) {
      KLOG_INFO(kTarget, "Namespace '{}' (Q{}): loaded {} documents", name, state->config_.quality, loaded_count);
    }
  }
  return state;
}

Result<std::shared_ptr<storage::KvsStorage>> NamespaceState::get_or_init_kvs() const {
  std::unique_lock lock(kvs_lock_);
  if (kvs_) return kvs_;
  if (auto refused = refuse_link(kvs_path_)) {
    return std::unexpected(
        os_error(refused.value()).context("Failed to open KVS database at " + kjson::debug_quote(kvs_path_.native())));
  }
  auto opened = storage::KvsStorage::open(kvs_path_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  kvs_ = std::move(*opened);
  KLOG_INFO(kTarget, "Initialized KVS for namespace '{}'", config_.name);
  return kvs_;
}

// ---- NamespaceManager ----

std::string NamespaceManager::not_found_message(std::string_view name) {
  return "Namespace not found: '" + std::string(name) + "'. Create it first with namespace.create";
}

Result<std::shared_ptr<NamespaceManager>> NamespaceManager::open(std::filesystem::path data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return std::unexpected(
        os_error(ec.value()).context("Failed to create data directory: " + kjson::debug_quote(data_dir.native())));
  }
  std::shared_ptr<NamespaceManager> manager(new NamespaceManager(std::move(data_dir)));
  if (auto loaded = manager->load_existing(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (!manager->get_config(kDefaultNamespace)) {
    auto created = manager->create(kDefaultNamespace, 1);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  return manager;
}

Result<void> NamespaceManager::load_existing() {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir_, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec.value()));
    // The entry's own type: a link to a directory is not a namespace.
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(os_error(ec.value()));
    if (type != std::filesystem::file_type::directory) continue;
    const std::string name = it->path().filename().native();
    if (!validate_namespace_name(name)) continue;
    for (std::uint8_t quality = 1; quality <= 4; ++quality) {
      // A store that cannot be examined is loaded like any other, so that a failing disk gives
      // the memory-only namespace and its warning instead of a namespace missing without a word.
      auto present = entry_present(quality_dir_of(data_dir_, name, quality) / storage::kRagFileName);
      if (present && !*present) continue;
      KLOG_INFO(kTarget, "Loading existing namespace: {} (Q{})", name, quality);
      auto state = NamespaceState::open(NamespaceConfig{name, quality}, data_dir_);
      if (state) {
        std::unique_lock lock(map_lock_);
        namespaces_.emplace(name, std::move(*state));
      } else {
        KLOG_WARN(kTarget, "Failed to load namespace {}: {}", name, state.error().message());
      }
      break;
    }
  }
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<bool> NamespaceManager::create(std::string_view name, std::uint8_t quality, StoreFailure on_store_failure) {
  if (auto valid = validate_namespace_name(name); !valid) return std::unexpected(Error(std::move(valid.error())));
  std::lock_guard serial(create_delete_mutex_);
  return create_locked(name, quality, on_store_failure);
}

Result<bool> NamespaceManager::create_locked(std::string_view name, std::uint8_t quality,
                                             StoreFailure on_store_failure) {
  {
    std::shared_lock lock(map_lock_);
    if (namespaces_.contains(name)) return false;
  }
  const std::uint8_t clamped = quality == 0 ? 1 : (quality > 4 ? 4 : quality);
  auto state = NamespaceState::open(NamespaceConfig{std::string(name), clamped}, data_dir_, on_store_failure);
  if (!state) return std::unexpected(std::move(state.error()));
  {
    std::unique_lock lock(map_lock_);
    namespaces_.emplace(std::string(name), std::move(*state));
  }
  KLOG_INFO(kTarget, "Created namespace: {} (Q{})", name, clamped);
  return true;
}

Result<DeleteResult> NamespaceManager::remove(std::string_view name) {
  if (name == kDefaultNamespace) return std::unexpected(Error("Cannot delete default namespace"));
  std::lock_guard serial(create_delete_mutex_);
  std::unique_ptr<NamespaceState> state;
  {
    std::unique_lock lock(map_lock_);
    auto it = namespaces_.find(name);
    if (it == namespaces_.end()) return DeleteResult{std::string(name), false, 0};
    state = std::move(it->second);
    namespaces_.erase(it);
  }
  const std::uint64_t count = state->doc_count();
  const std::uint8_t quality = state->quality();
  // Close the stores before their files go (a key-value store still held by a request
  // closes when that request lets go).
  state.reset();

  // Only a name from the map reaches here, so the path stays inside the data directory;
  // remove_all removes links themselves, never what they point at.
  const std::filesystem::path dir = data_dir_ / std::string(name);
  if (auto present = entry_present(dir); !present || *present) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      return std::unexpected(
          os_error(ec.value()).context("Failed to delete namespace directory: " + kjson::debug_quote(dir.native())));
    }
  }
  KLOG_INFO(kTarget, "Deleted namespace: {} (Q{}, {} docs)", name, quality, count);
  return DeleteResult{std::string(name), true, count};
}

std::vector<NamespaceInfo> NamespaceManager::list() const {
  std::shared_lock lock(map_lock_);
  std::vector<NamespaceInfo> out;
  out.reserve(namespaces_.size());
  for (const auto& [name, state] : namespaces_) {
    const storage::Storage* store = state->storage();
    out.push_back(NamespaceInfo{name, state->doc_count(), store ? store->size_bytes() : 0, state->quality()});
  }
  return out;
}

std::optional<NamespaceConfig> NamespaceManager::get_config(std::string_view name) const {
  std::shared_lock lock(map_lock_);
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return std::nullopt;
  return it->second->config();
}

std::uint64_t NamespaceManager::total_doc_count() const {
  std::shared_lock lock(map_lock_);
  std::uint64_t total = 0;
  for (const auto& [name, state] : namespaces_) total += state->doc_count();
  return total;
}

std::size_t NamespaceManager::namespace_count() const {
  std::shared_lock lock(map_lock_);
  return namespaces_.size();
}

}  // namespace kavo
