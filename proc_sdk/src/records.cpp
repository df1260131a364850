/*
 * Serializes the params records and declares how result records are read. Params go through a
 * kjson::ObjectWriter, with absent optionals skipped by the put overloads. Each result type gets
 * one function-local kjson::Record table, built on first use and returned by reference. Both job
 * types share one field list through job_record, and differ only in the record name their Tag
 * supplies. to_json turns a job back into an nlohmann object for either tag.
 */
#include "proc_sdk/records.h"

#include <kjson/writer.h>

namespace proc_sdk {
namespace {

// Each overload writes nothing for an empty optional, so an absent field's key is left out rather
// than written as null.
void put(kjson::ObjectWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.string(key, *v);
}
void put(kjson::ObjectWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) w.integer(key, *v);
}
void put(kjson::ObjectWriter& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.boolean(key, *v);
}
// The vector converts through nlohmann::json, so tags go out as a JSON array of strings.
void put(kjson::ObjectWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& v) {
  if (v) w.value(key, nlohmann::json(*v));
}

// One static table per Tag. The fields are listed in ascending key order, matching the struct's
// declarations, so a new field goes in at its sorted place.
template <class Tag>
const kjson::Record<JobRecord<Tag>>& job_record() {
  using J = JobRecord<Tag>;
  // A function-local static is initialized once, on the first call, and the language makes that
  // initialization thread-safe. The returned reference stays valid for the rest of the program.
  static const kjson::Record<J> record{Tag::name,
                                       {
                                           kjson::field<&J::action_id>("action_id"),
                                           kjson::field<&J::attempt>("attempt"),
                                           kjson::field<&J::context_name>("context_name"),
                                           kjson::field<&J::cpu_percent>("cpu_percent"),
                                           kjson::field<&J::created_at_ms>("created_at_ms"),
                                           kjson::field<&J::exit_code>("exit_code"),
                                           kjson::field<&J::finished_at_ms>("finished_at_ms"),
                                           kjson::field<&J::id>("id"),
                                           kjson::field<&J::is_process>("is_process"),
                                           kjson::field<&J::memory_bytes>("memory_bytes"),
                                           kjson::field<&J::name>("name"),
                                           kjson::field<&J::phase>("phase"),
                                           kjson::field<&J::pid>("pid"),
                                           kjson::field<&J::service_id>("service_id"),
                                           kjson::field<&J::started_at_ms>("started_at_ms"),
                                           kjson::field<&J::tags>("tags"),
                                           kjson::field<&J::uptime_secs>("uptime_secs"),
                                       }};
  return record;
}

// An empty optional leaves the key out. nlohmann's default object keeps its keys sorted, so the
// output is in ascending key order whatever order the calls come in.
template <class T>
void set(nlohmann::json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

}  // namespace

// Keys are written in declaration order. For example, a filter with only limit = 10 set yields an
// object whose only member is "limit".
void JobFilter::write_json(std::string& out) const {
  kjson::ObjectWriter w(out);
  put(w, "action_id", action_id);
  put(w, "context_name", context_name);
  put(w, "created_after_ms", created_after_ms);
  put(w, "created_before_ms", created_before_ms);
  put(w, "kavo_proc_service_name", kavo_proc_service_name);
  put(w, "limit", limit);
  put(w, "offset", offset);
  put(w, "phase", phase);
  put(w, "run_id", run_id);
  put(w, "service_id", service_id);
  put(w, "tag", tag);
}

// The filter's own object is written as the value of the "filter" key, nested inside this one.
void JobListInput::write_json(std::string& out) const {
  kjson::ObjectWriter w(out);
  if (filter) filter->write_json(w.key("filter"));
}

// The id is always written, even when it is the default 0.
void JobStatusInput::write_json(std::string& out) const { kjson::ObjectWriter(out).integer("id", id); }

void JobCancelInput::write_json(std::string& out) const { kjson::ObjectWriter(out).integer("id", id); }

// src and content are always written first, even when empty; the optional fields follow.
void LogsInsertInput::write_json(std::string& out) const {
  kjson::ObjectWriter w(out);
  w.string("src", src).string("content", content);
  put(w, "context_name", context_name);
  put(w, "loglevel", loglevel);
  put(w, "error", error);
  put(w, "tags", tags);
  put(w, "epoch", epoch);
}

template <class Tag>
nlohmann::json to_json(const JobRecord<Tag>& job) {
  // This starts from an explicit object so that a job with every field absent gives {} rather than
  // a default-constructed null.
  nlohmann::json out = nlohmann::json::object();
  set(out, "action_id", job.action_id);
  set(out, "attempt", job.attempt);
  set(out, "context_name", job.context_name);
  set(out, "cpu_percent", job.cpu_percent);
  set(out, "created_at_ms", job.created_at_ms);
  set(out, "exit_code", job.exit_code);
  set(out, "finished_at_ms", job.finished_at_ms);
  set(out, "id", job.id);
  set(out, "is_process", job.is_process);
  set(out, "memory_bytes", job.memory_bytes);
  set(out, "name", job.name);
  set(out, "phase", job.phase);
  set(out, "pid", job.pid);
  set(out, "service_id", job.service_id);
  set(out, "started_at_ms", job.started_at_ms);
  set(out, "tags", job.tags);
  set(out, "uptime_secs", job.uptime_secs);
  return out;
}

// to_json is defined only in this file, so these two instantiations are the only ones that link.
template nlohmann::json to_json(const JobSummary&);
template nlohmann::json to_json(const JobStatusOutput&);

const kjson::Record<LogsInsertOutput>& kjson_record(std::type_identity<LogsInsertOutput>) {
  // The result record has one field, logid, which may be absent.
  static const kjson::Record<LogsInsertOutput> record{"LogsInsertOutput",
                                                      {kjson::field<&LogsInsertOutput::logid>("logid")}};
  return record;
}

const kjson::Record<JobCancelOutput>& kjson_record(std::type_identity<JobCancelOutput>) {
  static const kjson::Record<JobCancelOutput> record{"JobCancelOutput", {kjson::field<&JobCancelOutput::ok>("ok")}};
  return record;
}

const kjson::Record<JobListOutput>& kjson_record(std::type_identity<JobListOutput>) {
  static const kjson::Record<JobListOutput> record{"JobListOutput",
                                                   {
                                                       kjson::field<&JobListOutput::jobs>("jobs"),
                                                       kjson::field<&JobListOutput::total>("total"),
                                                   }};
  return record;
}

// Both job overloads return the shared job_record table for their own tag.
const kjson::Record<JobSummary>& kjson_record(std::type_identity<JobSummary>) { return job_record<JobSummaryTag>(); }

const kjson::Record<JobStatusOutput>& kjson_record(std::type_identity<JobStatusOutput>) {
  return job_record<JobStatusTag>();
}

}  // namespace proc_sdk
