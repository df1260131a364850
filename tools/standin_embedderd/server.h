#pragma once
// The stand-in daemon's HTTP/1.1 server over TCP: GET /health and POST /rpc.
#include "options.h"

namespace standin {

// Binds, prints "listening on HOST:PORT" (the bound port) on standard output and serves
// until SIGINT or SIGTERM. Returns the process exit status.
int serve(const Options& options);

}  // namespace standin
