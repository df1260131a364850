/*
 * Tests that proc_sdk parameter records serialize to compact JSON, that result records read from
 * either an object or a positional array, and that job records turn back into JSON values. Each
 * test is table-driven: a case pairs an input with the exact bytes, value or fault text it must
 * produce, and one loop checks them all. The `written` helper collects what `write_json` produces
 * so a case compares the whole output, and `read` parses the text before mapping it into a record.
 * Fault messages are compared word for word, so any change to their wording has to be made in
 * these tables too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <kjson/kjson.h>

#include "proc_sdk/records.h"

namespace proc_sdk {
namespace {

// Starts from an empty string and returns it whole, so each expected value is the record's
// complete output rather than a tail appended to earlier text.
template <class P>
std::string written(const P& params) {
  std::string out;
  params.write_json(out);
  return out;
}

// Parameter records keep the order in which their fields are declared, not sorted key order.
// JobFilter's declared order happens to be alphabetical, but LogsInsertInput writes src, content,
// context_name, loglevel, error, tags, epoch.
TEST(ParamsRecords, DeclaredOrderAbsentFieldsLeftOut) {
  // Built by position, so each value lands in the next declared field. The expected text below
  // shows the mapping, for example "k" to kavo_proc_service_name and -5 to run_id.
  JobFilter full{"a", "c", 1, 2, "k", 3, 4, "p", -5, "s", "t"};
  // Sets all seven fields, so the matching case checks the full declared order with nothing left
  // out.
  LogsInsertInput all_logs{"src", "content", "core", 3, true, std::vector<std::string>{"x", "y"}, 99};
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Presence differs from emptiness: an absent filter writes "{}", but an empty filter is written
  // as {"filter":{}}. An empty tags vector still writes "[]", error=false is written because it is
  // set, INT64_MIN is written in full, the quote and tab are escaped, and the raw UTF-8 bytes pass
  // through unescaped.
  const Case cases[] = {
      {written(JobListInput{}), "{}"},
      {written(JobListInput{JobFilter{}}), R"({"filter":{}})"},
      {written(JobListInput{JobFilter{.tag = "kavo_embedder"}}), R"({"filter":{"tag":"kavo_embedder"}})"},
      {written(JobListInput{full}),
       R"({"filter":{"action_id":"a","context_name":"c","created_after_ms":1,"created_before_ms":2,)"
       R"("kavo_proc_service_name":"k","limit":3,"offset":4,"phase":"p","run_id":-5,"service_id":"s","tag":"t"}})"},
      {written(JobStatusInput{42}), R"({"id":42})"},
      {written(JobCancelInput{-7}), R"({"id":-7})"},
      {written(JobCancelInput{INT64_MIN}), R"({"id":-9223372036854775808})"},
      {written(LogsInsertInput{
           "kavo_embedder.search.default", "[started] q", "core", {}, {}, std::vector<std::string>{}, {}}),
       R"({"src":"kavo_embedder.search.default","content":"[started] q","context_name":"core","tags":[]})"},
      {written(all_logs),
       R"({"src":"src","content":"content","context_name":"core","loglevel":3,"error":true,"tags":["x","y"],"epoch":99})"},
      {written(LogsInsertInput{"s", "c", {}, {}, false, {}, {}}), R"({"src":"s","content":"c","error":false})"},
      {written(LogsInsertInput{"a\"b", "tab\there\xC3\xA9", {}, {}, {}, {}, {}}),
       "{\"src\":\"a\\\"b\",\"content\":\"tab\\there\xC3\xA9\"}"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected);
}

// Reads a result text (parsed first, as the envelope reader does) into T; the fault text otherwise.
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  // A parse failure gets its own prefix, so a malformed table entry cannot pass as an expected
  // record fault.
  auto value = kjson::parse(text);
  if (!value) return std::unexpected("unparsable test input: " + value.error().to_string());
  // The error text from this step is what the fault cases compare against.
  auto record = kjson::from_value<T>(*value);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

// The object form ignores unknown members such as "extra", and a one-element array reads
// positionally. A null `ok` is a type fault, not a missing field, and a bare boolean is rejected
// because it is neither an object nor an array.
TEST(ResultRecords, CancelOutput) {
  struct Case {
    const char* text;
    // Holds either the boolean the read must produce or the exact fault text it must fail with.
    std::expected<bool, std::string> ok;
  };
  const Case cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok":false,"extra":[1]})", false},
      {"[true]", true},
      {"{}", std::unexpected("missing field `ok`")},
      {R"({"ok":null})", std::unexpected("invalid type: null, expected a boolean")},
      {R"({"ok":1})", std::unexpected("invalid type: integer `1`, expected a boolean")},
      {"[]", std::unexpected("invalid length 0, expected struct JobCancelOutput with 1 element")},
      {"[true,false]", std::unexpected("invalid length 2, expected fewer elements in array")},
      {"true", std::unexpected("invalid type: boolean `true`, expected struct JobCancelOutput")},
  };
  for (const auto& c : cases) {
    auto got = read<JobCancelOutput>(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->ok, *c.ok);
    } else {
      EXPECT_EQ(got.error(), c.ok.error()) << c.text;
    }
  }
}

// logid is optional: a missing member, a null member and a positional [null] all give nullopt. A
// positional array still needs exactly one element, however. 1.5 is rejected as a float, and
// 9223372036854775808, one past INT64_MAX, is rejected as out of range.
TEST(ResultRecords, LogsInsertOutput) {
  struct Case {
    const char* text;
    // The success side is itself optional, so a case can expect a read that succeeds with no
    // logid.
    std::expected<std::optional<std::int64_t>, std::string> logid;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"logid":12})", 12},
      {R"({"logid":null})", std::nullopt},
      {"[-3]", -3},
      {"[null]", std::nullopt},
      {"[]", std::unexpected("invalid length 0, expected struct LogsInsertOutput with 1 element")},
      {R"({"logid":1.5})", std::unexpected("invalid type: floating point `1.5`, expected i64")},
      {R"({"logid":9223372036854775808})",
       std::unexpected("invalid value: integer `9223372036854775808`, expected i64")},
      {"null", std::unexpected("invalid type: null, expected struct LogsInsertOutput")},
  };
  for (const auto& c : cases) {
    auto got = read<LogsInsertOutput>(c.text);
    if (c.logid) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->logid, *c.logid);
    } else {
      EXPECT_EQ(got.error(), c.logid.error()) << c.text;
    }
  }
}

// jobs and total are both optional and read positionally as [jobs, total]. Unknown members inside
// nested JobSummary entries are ignored, and a fault in a nested entry is reported without a path.
TEST(ResultRecords, JobListOutput) {
  struct Case {
    const char* text;
    std::function<void(const JobListOutput&)> check;  // null: the read must fail with `fault`
    const char* fault = "";
  };
  const Case cases[] = {
      {"{}",
       [](const JobListOutput& o) {
         EXPECT_FALSE(o.jobs);
         EXPECT_FALSE(o.total);
       }},
      {"[[],3]",
       [](const JobListOutput& o) {
         EXPECT_EQ(o.jobs->size(), 0u);
         EXPECT_EQ(o.total, 3);
       }},
      {R"({"jobs":[{"id":1,"name":"a","unknown":true},{"id":2}],"total":2})",
       [](const JobListOutput& o) {
         // ASSERT rather than EXPECT, so a short vector stops the case before the indexing below.
         ASSERT_EQ(o.jobs->size(), 2u);
         EXPECT_EQ((*o.jobs)[0].name, "a");
         EXPECT_EQ((*o.jobs)[1].id, 2);
       }},
      {R"({"jobs":null,"total":null})",
       [](const JobListOutput& o) {
         EXPECT_FALSE(o.jobs);
         EXPECT_FALSE(o.total);
       }},
      {R"({"jobs":{}})", nullptr, "invalid type: map, expected a sequence"},
      {R"({"jobs":["x"]})", nullptr, "invalid type: string \"x\", expected struct JobSummary"},
      {R"({"jobs":[{"id":1},{"pid":1.5}]})", nullptr, "invalid type: floating point `1.5`, expected i64"},
      {"[[]]", nullptr, "invalid length 1, expected struct JobListOutput with 2 elements"},
      {"[[],1,2]", nullptr, "invalid length 3, expected fewer elements in array"},
      // Members are looked at in ascending key order: "jobs" before "total".
      {R"({"total":"x","jobs":5})", nullptr, "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto got = read<JobListOutput>(c.text);
    if (c.check) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      c.check(*got);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.fault) << c.text;
    }
  }
}

// The object form fills all 17 fields and skips an unknown member however deeply it is nested. The
// positional form takes the same 17 fields in ascending key order, so index 7 is id and index 3 is
// cpu_percent.
TEST(ResultRecords, JobRecordFieldsAndPositionalForm) {
  auto full = read<JobStatusOutput>(
      R"({"action_id":"a","attempt":2,"context_name":"c","cpu_percent":3,"created_at_ms":4,"exit_code":-1,)"
      R"("finished_at_ms":5,"id":6,"is_process":true,"memory_bytes":7,"name":"n","phase":"running","pid":8,)"
      R"("service_id":"s","started_at_ms":9,"tags":["x"],"uptime_secs":10,"ignored":{"deep":[1]}})");
  ASSERT_TRUE(full) << full.error();
  // The integer 3 in the text is accepted into the floating cpu_percent field.
  EXPECT_EQ(full->cpu_percent, 3.0);
  EXPECT_EQ(full->exit_code, -1);
  EXPECT_EQ(full->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(full->uptime_secs, 10);

  auto positional = read<JobSummary>(R"(["a",2,"c",1.5,4,-1,5,6,true,7,"n","running",8,"s",9,["x"],10])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->action_id, "a");
  EXPECT_EQ(positional->cpu_percent, 1.5);
  EXPECT_EQ(positional->uptime_secs, 10);

  // Each null leaves its field absent, so only element 7 (id) is set, and the result equals a
  // JobSummary holding just id.
  auto nulls = read<JobSummary>("[null,null,null,null,null,null,null,1,null,null,null,null,null,null,null,null,null]");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, JobSummary{.id = 1});

  struct Fault {
    const char* text;
    const char* fault;
  };
  // 16 elements is too few and 18 too many. 1e3 is read as the floating value 1000.0 and rejected
  // for the integer pid even though it is whole.
  const Fault faults[] = {
      {"[null,null,null,null,null,null,null,1,null,null,null,null,null,null,null,null]",
       "invalid length 16, expected struct JobStatusOutput with 17 elements"},
      {"[null,null,null,null,null,null,null,1,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 18, expected fewer elements in array"},
      {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"cpu_percent":"high"})", "invalid type: string \"high\", expected f64"},
      {R"({"is_process":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"pid":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {"7", "invalid type: integer `7`, expected struct JobStatusOutput"},
  };
  for (const auto& f : faults) {
    auto got = read<JobStatusOutput>(f.text);
    ASSERT_FALSE(got) << f.text;
    EXPECT_EQ(got.error(), f.fault) << f.text;
  }
}

// Only present fields are emitted, with keys ascending. is_process=false and an empty tags vector
// count as present, and the double 3.0 keeps its decimal point.
TEST(JobToJson, PresentFieldsOnlyKeysAscending) {
  EXPECT_EQ(kjson::to_string(to_json(JobSummary{.id = 3, .name = "load"})), R"({"id":3,"name":"load"})");
  EXPECT_EQ(kjson::to_string(to_json(JobStatusOutput{})), "{}");
  const JobSummary job{.action_id = "a", .cpu_percent = 3.0, .is_process = false, .tags = std::vector<std::string>{}};
  EXPECT_EQ(kjson::to_string(to_json(job)), R"({"action_id":"a","cpu_percent":3.0,"is_process":false,"tags":[]})");
}

}  // namespace
}  // namespace proc_sdk
