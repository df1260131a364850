#pragma once
// The params and result records of the process manager's four methods.
//
// Params records are written with their fields in the order declared here, absent
// optional fields left out. Result records are read from the reply's result value
// (kjson record declarations): as an object, members in ascending key order, other
// keys skipped, null meaning absent; or as an array of exactly as many elements as
// the record has fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <kjson/codec.h>
#include <nlohmann/json.hpp>

namespace proc_sdk {

// ---------------------------------------------------------------- params

// The filter of "job.list"; written only.
struct JobFilter {
  std::optional<std::string> action_id{};
  std::optional<std::string> context_name{};
  std::optional<std::int64_t> created_after_ms{};
  std::optional<std::int64_t> created_before_ms{};
  std::optional<std::string> kavo_proc_service_name{};
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
  std::optional<std::string> phase{};
  std::optional<std::int64_t> run_id{};
  std::optional<std::string> service_id{};
  std::optional<std::string> tag{};

  void write_json(std::string& out) const;
};

// "job.list": an empty object when there is no filter.
struct JobListInput {
  std::optional<JobFilter> filter;

  void write_json(std::string& out) const;
};

// "job.status".
struct JobStatusInput {
  std::int64_t id = 0;

  void write_json(std::string& out) const;
};

// "job.cancel".
struct JobCancelInput {
  std::int64_t id = 0;

  void write_json(std::string& out) const;
};

// "logs.insert"; fields written in this order.
struct LogsInsertInput {
  std::string src;
  std::string content;
  std::optional<std::string> context_name{};
  std::optional<std::int64_t> loglevel{};
  std::optional<bool> error{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::int64_t> epoch{};

  void write_json(std::string& out) const;
};

// ---------------------------------------------------------------- results

struct LogsInsertOutput {
  std::optional<std::int64_t> logid;
};

struct JobCancelOutput {
  bool ok = false;  // required; null is a fault
};

// The job record of the process manager. JobSummary (an element of "job.list") and
// JobStatusOutput (the result of "job.status") are separate types of this one layout.
template <class Tag>
struct JobRecord {
  std::optional<std::string> action_id{};
  std::optional<std::int64_t> attempt{};
  std::optional<std::string> context_name{};
  std::optional<double> cpu_percent{};
  std::optional<std::int64_t> created_at_ms{};
  std::optional<std::int64_t> exit_code{};
  std::optional<std::int64_t> finished_at_ms{};
  std::optional<std::int64_t> id{};
  std::optional<bool> is_process{};
  std::optional<std::int64_t> memory_bytes{};
  std::optional<std::string> name{};
  std::optional<std::string> phase{};
  std::optional<std::int64_t> pid{};
  std::optional<std::string> service_id{};
  std::optional<std::int64_t> started_at_ms{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::int64_t> uptime_secs{};

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

struct JobSummaryTag {
  static constexpr std::string_view name = "JobSummary";
};
struct JobStatusTag {
  static constexpr std::string_view name = "JobStatusOutput";
};
using JobSummary = JobRecord<JobSummaryTag>;
using JobStatusOutput = JobRecord<JobStatusTag>;

struct JobListOutput {
  std::optional<std::vector<JobSummary>> jobs;
  std::optional<std::int64_t> total;
};

// A job as a JSON object: one member per present field, keys ascending.
template <class Tag>
nlohmann::json to_json(const JobRecord<Tag>& job);

// ---------------------------------------------------------------- readers

const kjson::Record<LogsInsertOutput>& kjson_record(std::type_identity<LogsInsertOutput>);
const kjson::Record<JobCancelOutput>& kjson_record(std::type_identity<JobCancelOutput>);
const kjson::Record<JobListOutput>& kjson_record(std::type_identity<JobListOutput>);
const kjson::Record<JobSummary>& kjson_record(std::type_identity<JobSummary>);
const kjson::Record<JobStatusOutput>& kjson_record(std::type_identity<JobStatusOutput>);

}  // namespace proc_sdk
