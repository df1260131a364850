#pragma once
// Unix stream sockets as the tests open them by hand.
#include <sys/un.h>

#include <string>

namespace kavo::testing {

// The address of the socket file at `path`; a path longer than sun_path holds is cut short
// (and then names no socket a test made).
sockaddr_un unix_address(const std::string& path);

// A blocking stream socket (close-on-exec) connected to `path`; -1, with errno set, when
// nothing listens there.
int connect_unix(const std::string& path);

}  // namespace kavo::testing
