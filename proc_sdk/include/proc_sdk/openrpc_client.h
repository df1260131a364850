#pragma once
// The typed client of the process manager: one call per method, each one exchange
// through the JSON-RPC transport. It adds nothing to the transport's results.
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <openrpc/transport.h>

#include "proc_sdk/records.h"

namespace proc_sdk {

namespace asio = boost::asio;
using openrpc::OpenRpcError;

template <class T>
using CallResult = asio::awaitable<std::expected<T, OpenRpcError>>;

class KavoProcRPCAPIClient {
 public:
  explicit KavoProcRPCAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

  const openrpc::OpenRpcTransport& transport() const { return transport_; }

  // The client must outlive each awaited call.
  CallResult<JobListOutput> job_list(JobListInput params) const;
  CallResult<JobStatusOutput> job_status(JobStatusInput params) const;
  CallResult<JobCancelOutput> job_cancel(JobCancelInput params) const;
  CallResult<LogsInsertOutput> logs_insert(LogsInsertInput params) const;

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace proc_sdk
