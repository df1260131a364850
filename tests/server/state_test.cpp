// The shared state as start-up builds it.
#include <gtest/gtest.h>

#include "embedderd_client.h"
#include "state.h"
#include "test_state.h"

namespace kavo::testing {
namespace {

TEST(AppStateTest, InfoReflectsTheAttachedDaemonClient) {
  auto bare = test_state();
  StateInfo before = bare->info();
  EXPECT_EQ(before.models_loaded, "");
  EXPECT_FALSE(before.reranker_available);
  EXPECT_EQ(before.total_doc_count, 0u);
  EXPECT_EQ(before.namespace_count, 1u);  // "default", created at start-up
  EXPECT_EQ(before.corpus_count, 0u);

  auto client = EmbedderdClient::create("http://127.0.0.1:1/");
  ASSERT_TRUE(client.has_value());
  boost::asio::io_context io;
  TempDataDir dir;
  AppState state = AppState::with_embedderd_client(open_state(dir.path(), ProcClient::standalone(), io.get_executor()),
                                                   std::make_shared<const EmbedderdClient>(std::move(*client)));
  StateInfo after = state.info();
  EXPECT_EQ(after.models_loaded, "remote(embedderd)");
  EXPECT_TRUE(after.reranker_available);
  EXPECT_EQ(after.namespace_count, 1u);  // "default"
  EXPECT_EQ(state.embedderd_client()->health_url(), "http://127.0.0.1:1/health");
  EXPECT_EQ(state.corpus_path(), (dir.path() / "corpus.pelm").native());
  EXPECT_EQ(state.quality(), 1);
}

// A test state has no process-manager link, no jobs and an empty log whose ids start at 1 and
// which holds at most 500 entries.
TEST(AppStateTest, StartsWithEmptyTablesAndAStandaloneProcessManagerLink) {
  auto state = test_state();
  EXPECT_FALSE(state->proc_client()->is_linked());
  EXPECT_TRUE(state->jobs()->jobs.empty());
  EXPECT_TRUE(state->logger()->entries()->entries.empty());
  EXPECT_EQ(state->logger()->next_id(), 1u);
  EXPECT_EQ(state->logger()->max_entries(), 500u);
}

}  // namespace
}  // namespace kavo::testing
