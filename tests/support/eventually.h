#pragma once
// Waiting in a test for something another process or thread does.
#include <chrono>
#include <functional>

namespace kavo::testing {

// Polls until `done` holds, for at most `limit`; a guard against hangs, not a timing check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kavo::testing
