// The real server under concurrent namespace creates and deletes, raw-vector writes, key-value
// writes and listings on three names; then index.delete_db against readers. Every call answers,
// the server stays up, no deleted file stays open under a listed namespace, and writes made
// after the last delete of their name hold, live and after a restart.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "restart_fixture.h"

namespace kavo::testing {
namespace {

using nlohmann::json;

class AdminStress : public RestartFixture {
 protected:
  // Files under the data directory that the server holds open though they were unlinked,
  // in directories of namespaces that are listed.
  std::vector<std::string> deleted_open_files(const std::vector<std::string>& listed) {
    std::vector<std::string> found;
    // Each entry in /proc/<pid>/fd is a symlink to the file behind one of the server's
    // descriptors. Linux appends " (deleted)" to the target once that file has been unlinked.
    const std::string fd_dir = fmt::format("/proc/{}/fd", server_->pid());
    // With the error_code overload, an unreadable fd directory yields no entries instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
      char target[4096];
      // readlink writes no terminating NUL, so the path is built from the returned length n.
      const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<std::size_t>(n));
      if (!path.ends_with(" (deleted)")) continue;
      for (const auto& name : listed) {
        // The trailing slash keeps a name from matching a longer one that starts with it, for
        // example "s1" against a directory "s10".
        if (path.starts_with(data_ + "/" + name + "/")) found.push_back(path);
      }
    }
    return found;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    const json list = rpc("namespace.list");
    for (const auto& item : list["result"]["namespaces"]) names.push_back(item["name"]);
    return names;
  }
};

// Returns 384 components with a first component of 1.0.
std::vector<float> vec() {
  std::vector<float> v(384, 0.0f);
  v[0] = 1.0f;
  return v;
}

TEST_F(AdminStress, MixedAdministrationAndWritesOnThreeNames) {
  ASSERT_TRUE(start()) << server_stderr();
  const std::vector<std::string> names = {"s0", "s1", "s2"};
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> calls = 0, unanswered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Each thread seeds with its own index, so its sequence of names repeats from run to run;
      // how the threads interleave does not.
      std::mt19937 random(t);
      for (long n = 0; !done; ++n) {
        const std::string& ns = names[random() % names.size()];
        json reply;
        try {
          // Offsetting by t spreads the six operations across the threads at any moment. For
          // example, thread 2 starts with case 2 (an add) while thread 3 starts with case 3.
          switch ((t + n) % 6) {
            case 0: reply = rpc("namespace.create", json::array({ns})); break;
            case 1: reply = rpc("namespace.delete", json::array({ns})); break;
            case 2:
              reply = rpc("vectors.add",
                          json::array({json::array({json::array({fmt::format("t{}-{}", t, n), vec()})}), ns}));
              break;
            // Case 3 always follows a case-2 add in the same thread, so this deletes the id added
            // just before. That add drew its own random name, so the delete may look in a
            // different namespace and find nothing.
            case 3: reply = rpc("vectors.delete", json::array({fmt::format("t{}-{}", t, n - 1), ns})); break;
            case 4:
              reply =
                  rpc("kvs.set", json{{"namespace", ns}, {"key", fmt::format("t{}", t)}, {"value", std::to_string(n)}});
              break;
            default: reply = rpc("namespace.list"); break;
          }
        } catch (const std::exception&) {
          ++unanswered;
          continue;
        }
        ++calls;
        // Error replies count as answered, since a namespace can be deleted mid-call. Only a reply
        // with neither "result" nor "error", or a thrown transport failure, counts as unanswered.
        if (!reply.contains("result") && !reply.contains("error")) ++unanswered;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unanswered.load(), 0u);
  EXPECT_GT(calls.load(), 100u);
  // Besides `running()`, a zero-wait `wait_exit` must report that the server has not exited.
  ASSERT_TRUE(server_->running() && !server_->wait_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(deleted_open_files(listed()), std::vector<std::string>{});

  // Writes after the last delete of each name are all there, live and after a restart.
  for (const auto& ns : names) {
    // The result is ignored, because the name may already exist after the stress phase.
    rpc("namespace.create", json::array({ns}));
    ASSERT_TRUE(rpc("vectors.add", json::array({json::array({json::array({"final", vec()})}), ns})).contains("result"));
    ASSERT_TRUE(rpc("kvs.set", json{{"namespace", ns}, {"key", "final"}, {"value", "yes"}}).contains("result"));
  }
  // Pass 0 checks the live server, then restarts it; pass 1 checks the same data after the
  // restart.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& ns : names) {
      EXPECT_FALSE(rpc("vectors.get", json::array({"final", ns}))["result"]["vector"].is_null())
          << ns << " pass " << pass;
      EXPECT_EQ(rpc("kvs.get", json{{"namespace", ns}, {"key", "final"}})["result"]["value"], "yes")
          << ns << " pass " << pass;
    }
    if (pass == 0) {
      ASSERT_TRUE(restart(SIGTERM)) << server_stderr();
    }
  }
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

TEST_F(AdminStress, DeleteDbAgainstReaders) {
  ASSERT_TRUE(start()) << server_stderr();
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> unanswered = 0, answered = 0;
  std::vector<std::thread> threads;
  // Thread 0 wipes "default" over and over and thread 1 adds ids v0 to v49. Threads 2 and 4
  // search, and threads 3 and 5 get.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (long n = 0; !done; ++n) {
        json reply;
        try {
          if (t == 0) {
            reply = rpc("index.delete_db", json::array());
          } else if (t == 1) {
            reply = rpc("vectors.add", json::array({json::array({json::array({fmt::format("v{}", n % 50), vec()})})}));
          } else if (t % 2 == 0) {
            reply = rpc("vectors.search", json::array({vec(), 5}));
          } else {
            reply = rpc("vectors.get", json::array({fmt::format("v{}", n % 50)}));
          }
        } catch (const std::exception&) {
          ++unanswered;
          continue;
        }
        // Unlike the test above, here any error reply fails the test: no reader or writer may see
        // an error while delete_db runs.
        if (reply.contains("result")) {
          ++answered;
        } else {
          ++unanswered;
          ADD_FAILURE() << reply;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unanswered.load(), 0u);
  EXPECT_GT(answered.load(), 50u);
  // The file left in place is the live one: a write now survives a restart.
  ASSERT_TRUE(rpc("vectors.add", json::array({json::array({json::array({"last", vec()})})})).contains("result"));
  // SIGKILL: "last" survives only if it went to the file that the restart opens again.
  ASSERT_TRUE(restart(SIGKILL)) << server_stderr();
  EXPECT_FALSE(rpc("vectors.get", json::array({"last"}))["result"]["vector"].is_null());
  EXPECT_EQ(stop(SIGTERM).value_or(-1), 0);
}

}  // namespace
}  // namespace kavo::testing
