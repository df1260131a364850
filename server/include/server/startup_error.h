#pragma once
// Start-up failures are kavo::Error chains; a system error reads in them as
// kbase::os_error_text shows it.
#include "error.h"

namespace kavo::server {

using kavo::Error;
using kavo::Result;

}  // namespace kavo::server
