#pragma once
// Helpers for tests that drive coroutines and talk over Unix sockets.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "test_files.h"

namespace kavo_test {

namespace asio = boost::asio;

// Runs one coroutine to its end on io and returns its value; an exception is rethrown.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A fresh directory (tests/support's TempDir) whose files are named by string.
class TempDir {
 public:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  kavo::testing::TempDir dir_{"kavo-t"};
};

}  // namespace kavo_test
