#pragma once
// Start-up failures are kavo::Error chains; this adds how a system error reads in them.
#include <string>

#include "error.h"

namespace kavo::server {

using kavo::Error;
using kavo::Result;

// "{message} (os error {n})": a system error as start-up failures and log lines show it.
std::string os_error_text(int error_number);

}  // namespace kavo::server
