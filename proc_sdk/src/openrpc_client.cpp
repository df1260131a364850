/*
 * Each method hands its by-value params record on to the transport by move under the method's
 * JSON-RPC name ("job.list", "job.status", "job.cancel", "logs.insert") and returns the
 * transport's awaitable as it is, adding no checks or conversions of its own.
 */
#include "proc_sdk/openrpc_client.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace proc_sdk {

CallResult<JobListOutput> KavoProcRPCAPIClient::job_list(JobListInput params) const {
  return transport_.call<JobListOutput>("job.list", std::move(params));
}

CallResult<JobStatusOutput> KavoProcRPCAPIClient::job_status(JobStatusInput params) const {
  return transport_.call<JobStatusOutput>("job.status", std::move(params));
}

CallResult<JobCancelOutput> KavoProcRPCAPIClient::job_cancel(JobCancelInput params) const {
  return transport_.call<JobCancelOutput>("job.cancel", std::move(params));
}

CallResult<LogsInsertOutput> KavoProcRPCAPIClient::logs_insert(LogsInsertInput params) const {
  return transport_.call<LogsInsertOutput>("logs.insert", std::move(params));
}

}  // namespace proc_sdk
