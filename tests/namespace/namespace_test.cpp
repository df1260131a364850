// The namespace manager: name rules, the start-up scan of a data directory, create and
// delete, the key-value slot, and create/delete races.
#include "namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "log_capture.h"
#include "no_file_growth.h"
#include "test_files.h"
#include "test_state.h"

namespace kavo {
namespace {

using kavo::testing::LogCapture;
using kavo::testing::NoFileGrowth;
using kavo::testing::TempDataDir;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kavo_embedder_lib::namespace";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NamespaceNameTest, RulesInOrder) {
  const std::string empty = "Namespace name cannot be empty";
  const std::string too_long = "Namespace name cannot exceed 64 characters";
  const std::string bad = "Namespace name must be alphanumeric (with _ or -)";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", empty},
      {repeat("a", 64), ""},
      {repeat("a", 65), too_long},
      {"a.b", bad},
      {"..", bad},
      {"a/b", bad},
      {std::string("a\0b", 3), bad},  // the NUL must not end the name early
      {"é", bad},
      {repeat("é", 33), bad},       // 66 bytes but 33 characters: not too long
      {repeat("é", 65), too_long},  // 65 characters
      {"-", ""},
      {"Under_score-9", ""},
      {"a b", bad},
  };
  for (const Case& c : cases) {
    auto result = validate_namespace_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Writes documents with the store itself.
void seed_store(const fs::path& quality_dir, bool use_f16, const std::vector<std::string>& ids) {
  // Writes each document in its own one-element put_batch. Document i gets a one-hot vector with
  // 1.0 at i % 384, so ids {"m3a","m3b"} get index 0 and index 1.
  fs::create_directories(quality_dir);
  auto store = storage::Storage::open(quality_dir, use_f16);
  ASSERT_TRUE(store) << store.error().describe();
  const std::size_t dimension = 384;
  std::vector<std::vector<float>> vectors;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::vector<float> v(dimension, 0.0f);
    v[i % dimension] = 1.0f;
    vectors.push_back(std::move(v));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string text = "text of " + ids[i];
    storage::DocWrite one{ids[i], text, vectors[i], nullptr};
    ASSERT_TRUE((*store)->put_batch(std::span(&one, 1)));
  }
}

// Raw rows, written past the store's own encoding.
void seed_raw(const fs::path& quality_dir, const std::vector<std::pair<std::string, std::string>>& docs,
              const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& vectors) {
  // Writes rows straight into rag.pelm, bypassing Storage's encoding, so the text can be invalid
  // UTF-8 and a vector blob can have any length.
  fs::create_directories(quality_dir);
  auto db = pelm::Database::create(quality_dir / "rag.pelm");
  ASSERT_TRUE(db);
  auto txn = db->begin_write();
  {
    auto d = txn->open_table(storage::kDocsTable);
    for (const auto& [id, text] : docs) ASSERT_TRUE(d->insert(id, text));
    auto v = txn->open_table(storage::kVectorsTable);
    for (const auto& [id, blob] : vectors) ASSERT_TRUE(v->insert(id, pelm::ByteView(blob)));
    auto m = txn->open_table(storage::kMetaTable);
  }
  // The table handles go out of scope at the end of the block before the transaction commits.
  ASSERT_TRUE(txn->commit());
}

// The number of "docs" rows (the table's own count: rows that no longer decode count too).
std::uint64_t doc_rows_in(const fs::path& rag) {
  // Returns 0 when the file cannot be opened or has no docs table, so a missing file reads as no
  // rows.
  auto db = pelm::Database::create(rag);
  EXPECT_TRUE(db);
  if (!db) return 0;
  auto txn = db->begin_read();
  auto docs = txn->open_table(storage::kDocsTable);
  return docs ? docs->len() : 0;
}

// recursive_directory_iterator does not follow directory symlinks by default. A link is listed,
// but its target's contents are not.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).native());
  }
  return out;
}

// A missing file gives an empty vector, which would then differ from any recorded contents.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Throws with the described error, so a test that cannot open its manager stops at once with the
// cause.
std::shared_ptr<NamespaceManager> open_manager(const fs::path& data) {
  auto manager = NamespaceManager::open(data);
  if (!manager) throw std::runtime_error(manager.error().describe());
  return std::move(*manager);
}

// Each entry in the data directory is one case. "bad name" has an invalid name, "linked" is a
// symlink out of the directory, and plain files are present. "multi" has two quality directories,
// and "empty" has no store. "badmagic" has a store that is not a database, "unreadable" has
// non-UTF-8 text, and "skip" has one short vector blob.
TEST(NamespaceStartupTest, ScanLoadsOnlyRealValidlyNamedNamespacesAndTouchesNothingElse) {
  TempDataDir root;
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(data);

  seed_store(data / "bad name" / "q1", false, {"x"});
  seed_store(outside / "q1", false, {"o1", "o2"});
  fs::create_directory_symlink(outside, data / "linked");
  std::ofstream(data / "plain") << "a plain file";
  std::ofstream(data / "corpus.pelm") << "not a namespace";
  seed_store(data / "multi" / "q2", true, {"m2"});
  seed_store(data / "multi" / "q3", false, {"m3a", "m3b"});
  fs::create_directories(data / "empty" / "q1");
  fs::create_directories(data / "badmagic" / "q1");
  // 8192 'x' bytes cannot open as a database. The file must come through the scan byte for byte
  // unchanged.
  std::ofstream(data / "badmagic" / "q1" / "rag.pelm") << std::string(8192, 'x');
  seed_raw(data / "unreadable" / "q1", {{"ok", "fine"}, {"bad", "\xff\xfe not UTF-8"}}, {});
  // The "bad" blob is 3 bytes long, and the skip warning quotes that length. The "good" blob is
  // accepted, so "skip" ends with one document.
  seed_raw(data / "skip" / "q1", {{"bad", "short blob"}, {"good", "right blob"}},
           {{"bad", std::vector<std::uint8_t>(3, 1)}, {"good", std::vector<std::uint8_t>(4 + 384, 1)}});

  const auto outside_before = tree_of(outside);
  const auto magic_before = bytes_of(data / "badmagic" / "q1" / "rag.pelm");
  // Drains earlier log lines, so only warnings raised by the start-up scan are counted below.
  LogCapture::installed().take();

  auto manager = open_manager(data);

  std::set<std::string> loaded;
  for (const auto& info : manager->list()) loaded.insert(info.name);
  EXPECT_EQ(loaded, (std::set<std::string>{"badmagic", "default", "multi", "skip"}));

  // Of "multi"'s two directories, q2 with its single document is the one loaded, so q3's two
  // documents are not counted.
  EXPECT_EQ(manager->get_config("multi")->quality, 2);
  EXPECT_EQ(manager->with_namespace("multi", [](NamespaceState& ns) { return ns.doc_count(); }).value(), 1u);
  EXPECT_EQ(manager->get_config("default")->quality, 1);
  EXPECT_TRUE(fs::exists(data / "default" / "q1" / "rag.pelm"));

  // Memory only, its file as it was.
  EXPECT_EQ(manager->with_namespace("badmagic", [](NamespaceState& ns) { return ns.storage() == nullptr; }).value(),
            true);
  EXPECT_EQ(bytes_of(data / "badmagic" / "q1" / "rag.pelm"), magic_before);
  // One undecodable row is skipped; the rest loads.
  EXPECT_EQ(manager->with_namespace("skip", [](NamespaceState& ns) { return ns.doc_count(); }).value(), 1u);

  std::multiset<std::string> warnings;
  for (auto& line : LogCapture::installed().take_warnings()) warnings.insert(line);
  const std::string prefix = "WARN " + std::string(kTarget) + " ";
  const std::string magic_path = kjson::debug_quote((data / "badmagic" / "q1" / "rag.pelm").native());
  // Exactly three warnings: the memory-only "badmagic" store, the skipped row and the failed
  // "unreadable" namespace. Only the last one's prefix is fixed.
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(warnings.contains(prefix +
                                "Failed to open storage for namespace 'badmagic': Failed to open database at " +
                                magic_path + " (documents won't be stored)"));
  EXPECT_TRUE(warnings.contains(prefix + "Skipped document 'bad' of namespace 'skip': stored vector has 3 bytes"));
  const std::string unreadable = prefix + "Failed to load namespace unreadable: ";
  EXPECT_EQ(
      std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.starts_with(unreadable); }),
      1);

  // Releases the manager and its open stores before the files on disk are inspected.
  manager.reset();
  // Nothing was created outside the data directory, and the refused files hold their rows.
  EXPECT_EQ(tree_of(outside), outside_before);
  EXPECT_FALSE(fs::exists(data / "bad name" / "q1" / "kvs.pelm"));
  // A namespace that failed to load keeps both its rows, so the scan did not rewrite or trim the
  // file.
  EXPECT_EQ(doc_rows_in(data / "unreadable" / "q1" / "rag.pelm"), 2u);
  // A quality directory with no store is neither loaded nor given a new rag.pelm.
  EXPECT_FALSE(fs::exists(data / "empty" / "q1" / "rag.pelm"));
}

TEST(NamespaceStartupTest, APlainFileNamedDefaultFailsTheStart) {
  TempDataDir root;
  std::ofstream(root.path() / "default") << "in the way";
  auto manager = NamespaceManager::open(root.path());
  ASSERT_FALSE(manager);
  // The top-level message names the quality directory that could not be made. The operating
  // system's text arrives as the single cause.
  EXPECT_EQ(manager.error().message(),
            "Failed to create namespace directory: " + kjson::debug_quote((root.path() / "default" / "q1").native()));
  ASSERT_EQ(manager.error().causes().size(), 1u);
  EXPECT_EQ(manager.error().causes()[0], "Not a directory (os error 20)");
}

// Unlike other namespaces, "default" may not be skipped. An undecodable row fails the whole open,
// and the row stays in the file.
TEST(NamespaceStartupTest, AnUnreadableDefaultFailsTheStartInsteadOfStartingEmpty) {
  TempDataDir root;
  seed_raw(root.path() / "default" / "q1", {{"bad", "\xff"}}, {});
  auto manager = NamespaceManager::open(root.path());
  ASSERT_FALSE(manager);
  EXPECT_EQ(doc_rows_in(root.path() / "default" / "q1" / "rag.pelm"), 1u);
}

TEST(NamespaceManagerTest, CreateClampsQualityAndKeepsAnExistingNamespace) {
  TempDataDir root;
  auto manager = open_manager(root.path());
  // Quality is clamped to the range 1 to 4: 0 becomes 1 and 9 becomes 4. create returns true for a
  // new name and false for an existing one. On false, the existing quality is kept and no
  // directory for the new quality is made.
  EXPECT_EQ(manager->create("zero", 0).value(), true);
  EXPECT_EQ(manager->get_config("zero")->quality, 1);
  EXPECT_EQ(manager->create("nine", 9).value(), true);
  EXPECT_EQ(manager->get_config("nine")->quality, 4);
  EXPECT_TRUE(fs::exists(root.path() / "nine" / "q4" / "rag.pelm"));
  EXPECT_EQ(manager->create("nine", 2).value(), false);
  EXPECT_EQ(manager->get_config("nine")->quality, 4);
  EXPECT_FALSE(fs::exists(root.path() / "nine" / "q2"));

  auto rejected = manager->create("a/b", 1);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "Namespace name must be alphanumeric (with _ or -)");
  // Three namespaces: default, zero and nine. The rejected name added nothing.
  EXPECT_EQ(manager->namespace_count(), 3u);

  EXPECT_EQ(manager->with_namespace("missing", [](NamespaceState&) { return 1; }).error(),
            "Namespace not found: 'missing'. Create it first with namespace.create");
}

TEST(NamespaceManagerTest, DeleteRemovesLinksNotTheirTargets) {
  TempDataDir root;
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "keep me";
  auto manager = open_manager(data);
  ASSERT_TRUE(manager->create("gone", 1).value());
  fs::create_directory_symlink(outside, data / "gone" / "q1" / "link");

  // The symlink inside the namespace is removed as a link, and its target directory and file stay.
  // docs_removed is 0 because nothing was indexed.
  auto deleted = manager->remove("gone");
  ASSERT_TRUE(deleted) << deleted.error().describe();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->docs_removed, 0u);
  EXPECT_FALSE(fs::exists(data / "gone"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_FALSE(manager->get_config("gone"));

  // An unknown name is not an error but reports deleted false. Only "default" is refused with an
  // error.
  auto unknown = manager->remove("never");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->deleted);
  auto refused = manager->remove("default");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot delete default namespace");
}

TEST(NamespaceManagerTest, ANamespaceDirectoryThatIsALinkIsNeverFollowed) {
  TempDataDir root;
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  auto manager = open_manager(data);
  fs::create_directory_symlink(outside, data / "sneaky");
  // A namespace path that is a directory symlink makes create fail without writing anything
  // through the link.
  auto created = manager->create("sneaky", 1);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "Failed to create namespace directory: " + kjson::debug_quote((data / "sneaky" / "q1").native()));
  EXPECT_TRUE(fs::is_empty(outside));

  // A store file that is a link is not opened through it: the namespace is memory-only.
  fs::create_directories(data / "linkfile" / "q1");
  fs::create_symlink(outside / "victim.pelm", data / "linkfile" / "q1" / "rag.pelm");
  LogCapture::installed().take();
  // The store file link makes the namespace memory-only with one warning, yet create still
  // succeeds. The link's target is never created.
  ASSERT_TRUE(manager->create("linkfile", 1).value());
  EXPECT_EQ(manager->with_namespace("linkfile", [](NamespaceState& ns) { return ns.storage() == nullptr; }).value(),
            true);
  EXPECT_FALSE(fs::exists(outside / "victim.pelm"));
  auto warnings = LogCapture::installed().take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("(documents won't be stored)")) << warnings[0];
  fs::create_symlink(outside / "victim-kvs.pelm", data / "linkfile" / "q1" / "kvs.pelm");
  // The KVS file link is refused as well: get_or_init_kvs returns an error, and nothing appears
  // outside the data directory.
  auto kvs = manager->with_namespace("linkfile", [](NamespaceState& ns) { return ns.get_or_init_kvs(); }).value();
  EXPECT_FALSE(kvs);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A create that must give a stored namespace (namespace.create's) fails when the store cannot
// be made, and takes back exactly what it made: never a directory or file that was there.
TEST(NamespaceManagerTest, ACreateThatNeedsItsStoreFailsAndUndoesOnlyWhatItMade) {
  // In each case, create runs with StoreFailure::fail and must fail. The tree must then match
  // exactly what was there before. The first three cases fail because NoFileGrowth blocks writing.
  // The damaged store fails on its own contents. An entry ending in '/' makes only a directory.
  struct Case {
    const char* label;
    std::vector<std::string> there_before;  // files (with their directories) made first
    bool writes_blocked;
  };
  const Case cases[] = {
      {"a new name", {}, true},
      {"a directory of another quality", {"q2/rag.pelm"}, true},
      {"an empty quality directory", {"q1/"}, true},
      {"a damaged store", {"q1/rag.pelm"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDataDir root;
    auto manager = open_manager(root.path());
    const fs::path dir = root.path() / "docs";
    for (const std::string& file : c.there_before) {
      fs::create_directories((dir / file).parent_path());
      if (!file.ends_with('/')) std::ofstream(dir / file) << "not a database";
    }
    const auto before = tree_of(root.path());
    LogCapture::installed().take();
    // The blocker lives only inside the block, so file writes are allowed again before the checks
    // below read the tree.
    Result<bool> created = false;
    {
      std::optional<NoFileGrowth> blocked;
      if (c.writes_blocked) blocked.emplace();
      created = manager->create("docs", 1, StoreFailure::fail);
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              "Failed to open database at " + kjson::debug_quote((dir / "q1" / "rag.pelm").native()));
    EXPECT_EQ(tree_of(root.path()), before);
    // A pre-existing damaged store keeps its contents, so the failed create neither replaced nor
    // truncated it.
    if (!c.there_before.empty() && c.there_before[0] == "q1/rag.pelm") {
      EXPECT_EQ(testing::read_file(dir / "q1" / "rag.pelm"), "not a database");
    }
    EXPECT_FALSE(manager->get_config("docs"));
    // The failing create reports only through its error and logs no warning.
    EXPECT_TRUE(LogCapture::installed().take_warnings().empty());
  }

  // Start-up's way, for "default" and the stores it finds: the same failure gives a namespace
  // that keeps its documents in memory, with the warning.
  TempDataDir root;
  auto manager = open_manager(root.path());
  LogCapture::installed().take();
  {
    NoFileGrowth blocked;
    // Without StoreFailure::fail, the same blocked write still succeeds, giving a memory-only
    // namespace and one warning.
    ASSERT_TRUE(manager->create("docs", 1).value());
  }
  EXPECT_EQ(manager->with_namespace("docs", [](NamespaceState& ns) { return ns.storage() == nullptr; }).value(), true);
  auto warnings = LogCapture::installed().take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("(documents won't be stored)")) << warnings[0];
}

TEST(NamespaceStateTest, KeyValueStoreOpensOnceAndRetriesAfterAFailure) {
  TempDataDir root;
  auto manager = open_manager(root.path());
  const fs::path kvs_path = root.path() / "default" / "q1" / "kvs.pelm";
  auto holder = pelm::Database::create(kvs_path);  // someone else has the file
  ASSERT_TRUE(holder);
  // While another handle holds kvs.pelm, opening the KVS fails with the path in the message.
  auto first = manager->with_namespace("default", [](NamespaceState& ns) { return ns.get_or_init_kvs(); }).value();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Failed to open KVS database at " + kjson::debug_quote(kvs_path.native()));
  holder = std::unexpected(pelm::DatabaseError::RepairAborted{});  // let go of it

  // The earlier failure is not remembered: once the file is free, the next call opens it.
  auto second = manager->with_namespace("default", [](NamespaceState& ns) { return ns.get_or_init_kvs(); }).value();
  ASSERT_TRUE(second) << second.error().describe();
  auto third = manager->with_namespace("default", [](NamespaceState& ns) { return ns.get_or_init_kvs(); }).value();
  ASSERT_TRUE(third);
  // The third call returns the same object as the second, so a successful open is made once and
  // then reused.
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ((*second)->path(), kvs_path);
}

// Sixteen threads race to create one name. Exactly one gets true, the rest get false rather than
// an error, and the manager ends with default plus the contested namespace.
TEST(NamespaceRaceTest, SixteenCreatorsOfOneNameGetOneTrue) {
  TempDataDir root;
  auto manager = open_manager(root.path());
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = manager->create("contested", 1);
      if (!r) {
        ++failed;
      } else if (*r) {
        ++created;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(manager->namespace_count(), 2u);
}

// Creator and deleter each loop 60 times while the observer requires that any "flip" visible
// through with_namespace already has its rag.pelm on disk. Creation must therefore have files
// before the name is visible, and deletion must hide the name before the files go.
TEST(NamespaceRaceTest, CreateAndDeleteLoopsNeverLeaveAMappedNamespaceWithoutFiles) {
  TempDataDir root;
  auto manager = open_manager(root.path());
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::atomic<int> orphans{0};
  std::atomic<int> seen{0};
  std::thread creator([&] {
    for (int i = 0; i < 60; ++i) {
      // An error is counted only on failure. Creating an existing name or removing a missing one
      // returns a non-error result.
      if (!manager->create("flip", 1)) ++errors;
    }
  });
  std::thread deleter([&] {
    for (int i = 0; i < 60; ++i) {
      if (!manager->remove("flip")) ++errors;
    }
  });
  std::thread observer([&] {
    while (!done) {
      (void)manager->with_namespace("flip", [&](NamespaceState& ns) {
        ++seen;
        if (!fs::exists(ns.quality_dir() / "rag.pelm")) ++orphans;
      });
    }
  });
  creator.join();
  deleter.join();
  // done is set only after both workers have joined, so the observer watches the whole run.
  done = true;
  observer.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(orphans.load(), 0) << "of " << seen.load() << " observations";
  // Whatever the last step was, the map and the disk agree.
  EXPECT_EQ(manager->get_config("flip").has_value(), fs::exists(root.path() / "flip" / "q1" / "rag.pelm"));
}

}  // namespace
}  // namespace kavo
