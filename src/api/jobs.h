#pragma once
// jobs.list, jobs.status and jobs.cancel: one view of the in-process job table and of the
// process manager's jobs.
//
// A text key names an entry of the job table; a signed 64-bit integer names a job of the
// process manager; any other key names no job. The process manager is never an error
// here: a failed or missing process manager reads as an empty list, "not_found" or
// "cancelled": false.
//
// Locking: the job table's lock is taken only inside plain functions, for a copy or a
// field update, so it is never held while a process-manager call is awaited.
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/handler.h"

namespace kavo::api {

// {"in_process": [item per job-table entry], "proc_jobs": [the process manager's jobs
// tagged "kavo_embedder", in its order]}. Never fails; params are ignored.
boost::asio::awaitable<Result> handle_jobs_list(const StateHandle& state, nlohmann::json params);

// params: the list normalised onto ["key"]. The entry's item, {"job_id", "source":
// "kavo_proc", "status": record}, or {"message": "No job found for key: {key as JSON}",
// "status": "not_found"}; -32602 "Missing job key or ID" for an empty list.
boost::asio::awaitable<Result> handle_jobs_status(const StateHandle& state, std::vector<nlohmann::json> params);

// params: the list normalised onto ["key"]. A running entry becomes "cancelled" (its linked
// process-manager job is asked to cancel too): {"cancelled": true, "key"}. An integer key
// goes to the process manager: {"cancelled": its answer, "job_id"}. Anything else:
// {"cancelled": false, "message": "Job not found or not running"}; -32602 "Missing job key
// or ID" for an empty list.
boost::asio::awaitable<Result> handle_jobs_cancel(const StateHandle& state, std::vector<nlohmann::json> params);

}  // namespace kavo::api
