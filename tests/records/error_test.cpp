// The error chain and how `main` shows it.

#include <string>

#include <gtest/gtest.h>

#include "error.h"

namespace {

using kavo::Error;

// The outermost message follows "Error: ". A single cause is indented four spaces without an
// index, while two or more are numbered from 0, with the root last. Continuation lines of a
// multi-line message, blank ones included, are indented to sit under the message text.
TEST(ErrorChain, MainLayout) {
  struct Case {
    Error error;
    std::string shown;
  };
  const Case cases[] = {
      {Error("HOME must be set"), "Error: HOME must be set\n"},
      {Error("KAVO_EMBEDDERD_URL is set but empty").context("kavo_embedderd is required but not reachable"),
       "Error: kavo_embedderd is required but not reachable\n\nCaused by:\n    KAVO_EMBEDDERD_URL is set but empty\n"},
      {Error("I/O error: invalid data")
           .context("Failed to open embedding cache: \"/d/embedding_cache.pelm\"")
           .context("Failed to open embedding cache"),
       "Error: Failed to open embedding cache\n\nCaused by:\n"
       "    0: Failed to open embedding cache: \"/d/embedding_cache.pelm\"\n"
       "    1: I/O error: invalid data\n"},
      {Error("line one\nline two").context("outer"), "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {Error("root").context("a\n\nb").context("outer"),
       "Error: outer\n\nCaused by:\n    0: a\n       \n       b\n    1: root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(kavo::main_error_output(c.error), c.shown);
  }
}

TEST(ErrorChain, IndexIsRightAlignedInFiveColumns) {
  Error e("cause 11");
  // Wraps from cause 10 down to cause 0, giving a chain of twelve messages with cause 0 outermost.
  // The index column is right-aligned, so 9 and 10 line up in "    9:" and "   10:".
  for (int i = 10; i >= 0; --i) e = std::move(e).context("cause " + std::to_string(i));
  std::string shown = e.describe();
  EXPECT_NE(shown.find("\n    9: cause 10\n   10: cause 11"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(0, 7), "cause 0");
}

// context returns a new Error whose message() is the wrapper and whose causes() lists the inner
// messages. with_context wraps only an error and passes a value through unchanged.
TEST(ErrorChain, HandlersSeeTheOutermostMessage) {
  Error inner("disk full");
  Error outer = inner.context("Failed to add documents");
  EXPECT_EQ(outer.message(), "Failed to add documents");
  ASSERT_EQ(outer.causes().size(), 1u);
  EXPECT_EQ(outer.causes()[0], "disk full");
  EXPECT_EQ(inner.message(), "disk full");  // wrapping a copy leaves the original alone

  kavo::Result<int> failed = std::unexpected(Error("root"));
  auto wrapped = kavo::with_context(std::move(failed), "outer");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "outer");
  EXPECT_EQ(*kavo::with_context(kavo::Result<int>(5), "unused"), 5);
}

}  // namespace
