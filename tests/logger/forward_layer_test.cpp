/*
 * Tests of the forwarding layer. `MessageVisitor` picks a record's text from an event's fields.
 * `KavoLogLayer` turns each event into one `LogRecord` with a source name, a numeric level code
 * and a seconds timestamp, and hands it to a shared `LogSink`. The recording sink keeps records
 * under a mutex and answers every call with an error.
 */
#include "logger/forward_layer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support.h"

namespace {

using klog::Field;
using klog::Level;
using kavo_logger::KavoLogLayer;
using kavo_logger::LogRecord;
using kavo_logger::MessageVisitor;

// The third `Field` member marks string fields: `num` makes non-string fields, `str` string ones.
Field num(const char* name, const char* value) { return Field{name, value, false}; }
Field str(const char* name, const char* value) { return Field{name, value, true}; }

// A "message" field sets the text, and a later one replaces it. Before any message, the first
// non-string field gives name=value. String fields only count when named "message", and after a
// message other fields are ignored. Example: {n=5, message=m} first gives "n=5", then "m".
TEST(MessageVisitor, BuildsTheTextFromTheFieldsInOrder) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    const char* text;
  };
  const Case cases[] = {
      {"a formatted message", {num("message", "hello 5")}, "hello 5"},
      {"a string message is taken unchanged", {str("message", "raw \"text\"")}, "raw \"text\""},
      {"no message: the first non-string field", {num("a", "1"), num("b", "2")}, "a=1"},
      {"an empty message, then a field", {num("message", ""), num("n", "5")}, "n=5"},
      {"only a string field", {str("s", "ignored")}, ""},
      {"a string field does not count", {str("s", "ignored"), num("b", "2")}, "b=2"},
      {"a later message replaces the text", {num("n", "5"), num("message", "m")}, "m"},
      {"the last message wins", {num("message", "first"), num("message", "second")}, "second"},
      {"fields after a message are ignored", {num("message", "m"), num("n", "5")}, "m"},
  };
  for (const auto& c : cases) {
    MessageVisitor visitor;
    for (const auto& f : c.fields) visitor.visit(f);
    EXPECT_EQ(visitor.text(), c.text) << c.what;
  }
}

// Every call returns an error, yet later cases still record, so the layer keeps forwarding after a
// failed `log`.
struct RecordingSink : kavo_logger::LogSink {
  std::mutex mutex;
  std::vector<LogRecord> records;
  std::expected<void, kavo_logger::LoggerError> log(const LogRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
    return std::unexpected(kavo_logger::LoggerError{kavo_logger::LoggerError::ChannelClosed{}});  // ignored
  }
  void shutdown() override {}
};

// Only the exact targets "log" and empty are replaced by the layer's name. "logger" and
// "log::inner" keep their own. Trace and Debug both map to code 0.
TEST(KavoLogLayer, HandsOneRecordPerEventWithSourceLevelCodeAndTime) {
  auto sink = std::make_shared<RecordingSink>();
  KavoLogLayer layer("kavo_embedder", sink);
  struct Case {
    Level level;
    const char* target;
    const char* src;
    std::uint8_t code;
  };
  const Case cases[] = {
      {Level::Trace, "log", "kavo_embedder", 0},
      {Level::Debug, "", "kavo_embedder", 0},
      {Level::Info, "log", "kavo_embedder", 10},
      {Level::Warn, "kavo_embedder_lib::namespace", "kavo_embedder_lib::namespace", 30},
      {Level::Error, "logger", "logger", 254},
      {Level::Warn, "log::inner", "log::inner", 30},
  };
  // Each record's seconds must lie between these two readings taken around the calls.
  const auto before = logger_test::now_secs();
  for (const auto& c : cases) layer.on_event(klog::Event{c.level, c.target, {num("message", "text")}});
  const auto after = logger_test::now_secs();

  ASSERT_EQ(sink->records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = sink->records[i];
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(r.src, cases[i].src);
    EXPECT_EQ(r.level, cases[i].code);
    EXPECT_EQ(r.message, "text");
    EXPECT_TRUE(r.tags.empty());
    EXPECT_EQ(r.reserved, 0u);
    EXPECT_GE(r.secs, before);
    EXPECT_LE(r.secs, after);
  }
}

// With only a string field the text is empty, but a record is still sent.
TEST(KavoLogLayer, AnEventWithoutTextStillReachesTheSink) {
  auto sink = std::make_shared<RecordingSink>();
  KavoLogLayer layer("kavo_embedder", sink);
  layer.on_event(klog::Event{Level::Warn, "t", {str("only", "a string")}});
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "");
}

}  // namespace
