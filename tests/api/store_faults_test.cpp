// namespace.create and start-up over a store that cannot be examined or that someone else makes
// meanwhile: a create that fails removes only what it made itself, and start-up reports a store
// it cannot examine instead of skipping its namespace.
//
// The test binary interposes lstat, so that the namespace code's look at one path fails (a
// failing disk) or lets another opener in just before it answers (a race with another process
// sharing the data directory).
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/quote.h"
#include "log_capture.h"
#include "pelm/database.h"
#include "service_fixture.h"

namespace {

// What the interposed lstat does to one path. Set and cleared by the test thread while no
// call runs; read by whichever thread calls lstat.
struct LstatFault {
  std::mutex mutex;
  std::string path;
  int error = 0;                 // the errno of every lstat of `path`; 0: none
  int nth = 0;                   // the lstat of `path` (1-based) before which `before` runs
  std::function<void()> before;  // runs once, without the fault, before that lstat answers
  int calls = 0;
};

LstatFault& fault() {
  static LstatFault f;
  return f;
}

thread_local bool in_hook = false;

}  // namespace

extern "C" int lstat(const char* path, struct stat* buf) {
  using Real = int (*)(const char*, struct stat*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "lstat"));
  if (!in_hook) {
    std::function<void()> before;
    int error = 0;
    {
      std::lock_guard lock(fault().mutex);
      if (!fault().path.empty() && fault().path == path) {
        error = fault().error;
        if (++fault().calls == fault().nth) before = std::move(fault().before);
      }
    }
    if (before) {
      in_hook = true;
      before();
      in_hook = false;
    }
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return real(path, buf);
}

namespace kavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::Service;

void fail_lstat(const fs::path& path, int error) {
  std::lock_guard lock(fault().mutex);
  fault().path = path.native();
  fault().error = error;
  fault().nth = 0;
  fault().before = nullptr;
  fault().calls = 0;
}

void before_lstat(const fs::path& path, int nth, std::function<void()> action) {
  std::lock_guard lock(fault().mutex);
  fault().path = path.native();
  fault().error = 0;
  fault().nth = nth;
  fault().before = std::move(action);
  fault().calls = 0;
}

int lstat_calls() {
  std::lock_guard lock(fault().mutex);
  return fault().calls;
}

void clear_fault() { fail_lstat({}, 0); }

// Clears the fault however the test ends.
struct FaultScope {
  ~FaultScope() { clear_fault(); }
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries.insert(fs::relative(entry.path(), dir).native());
  }
  return entries;
}

std::string one_vector(const char* id, const char* ns) {
  std::vector<float> v(384, 0.0f);
  v[0] = 1.0f;
  return json::array({json::array({json{{"id", id}, {"vector", v}, {"text", "kept"}}}), ns}).dump();
}

// A data directory whose namespace "docs" holds one stored vector; the service that made it is
// gone, so its store is closed.
void make_docs(const fs::path& dir) {
  Service maker({}, dir);
  ASSERT_EQ(maker.json_call("namespace.create", R"({"name":"docs"})")["created"], true);
  ASSERT_EQ(maker.json_call("vectors.add", one_vector("a", "docs"))["added"], 1);
}

std::string failed_open(const fs::path& store) {
  return json{{"code", -32005}, {"message", "Failed to open database at " + kjson::debug_quote(store.native())}}.dump();
}

TEST(StoreFaults, CreateOverAStoreThatCannotBeExaminedFailsAndKeepsIt) {
  FaultScope scope;
  testing::TempDataDir made;
  make_docs(made.path());

  Service service;
  // The namespace arrives after start-up, as another process sharing the directory made it.
  fs::copy(made.path() / "docs", service.dir() / "docs", fs::copy_options::recursive);
  const fs::path store = service.dir() / "docs" / "q1" / "rag.pelm";
  const std::string bytes = read_bytes(store);
  ASSERT_FALSE(bytes.empty());
  const auto before = tree(service.dir());

  fail_lstat(store, EIO);
  EXPECT_EQ(service.call("namespace.create", R"({"name":"docs"})"), failed_open(store));
  clear_fault();
  EXPECT_EQ(read_bytes(store), bytes) << "the store was changed or removed";
  EXPECT_EQ(tree(service.dir()), before);

  // With the disk well again the same call opens the store, and its vector is still there.
  EXPECT_EQ(service.json_call("namespace.create", R"({"name":"docs"})")["created"], true);
  EXPECT_EQ(service.json_call("vectors.get", R"(["a","docs"])")["id"], "a");
}

TEST(StoreFaults, StartUpReportsAStoreItCannotExamine) {
  FaultScope scope;
  testing::TempDataDir dir;
  make_docs(dir.path());
  const fs::path store = dir.path() / "docs" / "q1" / "rag.pelm";
  const std::string bytes = read_bytes(store);

  fail_lstat(store, EIO);
  LogCapture::installed().take();
  Service service({}, dir.path());
  const auto lines = LogCapture::installed().take();
  const std::string warning =
      "WARN kavo_embedder_lib::namespace Failed to open storage for namespace 'docs': "
      "Failed to open database at " +
      kjson::debug_quote(store.native()) + " (documents won't be stored)";
  EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << ::testing::PrintToString(lines);
  // Loaded, in memory only, as a namespace whose store failed to open is.
  const json names = service.json_call("namespace.list", "");
  EXPECT_NE(names.dump().find("\"docs\""), std::string::npos) << names;
  clear_fault();
  EXPECT_EQ(read_bytes(store), bytes);
}

// Another opener makes and locks the store between this call's checks and its own open. Its file
// is never removed, whichever look it slipped in before: the one that finds the entry missing
// (this call then never claims the file), or the one after this call's exclusive create.
TEST(StoreFaults, AStoreSomeoneElseOpensMeanwhileIsNeverRemoved) {
  struct Case {
    const char* when;
    int nth_lstat;
  };
  const Case cases[] = {
      {"before the look that finds it missing", 1},
      {"after this call created the file", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    FaultScope scope;
    Service service;
    const fs::path store = service.dir() / "docs" / "q1" / "rag.pelm";
    std::optional<pelm::Database> other;
    before_lstat(store, c.nth_lstat, [&] {
      auto opened = pelm::Database::create(store);
      ASSERT_TRUE(opened) << opened.error().to_string();
      other.emplace(std::move(*opened));
    });
    const json reply = service.json_call("namespace.create", R"({"name":"docs"})");
    ASSERT_TRUE(other) << "the other opener never ran: " << lstat_calls() << " lstat calls";
    EXPECT_EQ(reply.value("code", 0), -32005) << reply;
    EXPECT_TRUE(fs::exists(store)) << "the other opener's store was removed";

    // Its database works on, and the file still holds what it commits.
    {
      auto txn = other->begin_write();
      ASSERT_TRUE(txn);
      ASSERT_TRUE(txn->commit());
    }
    other.reset();
    EXPECT_TRUE(pelm::Database::create(store)) << "the file is a whole database";
  }
}

}  // namespace
}  // namespace kavo
