#pragma once
// The service's Unix socket: its path, binding, the accept loop with the shutdown
// watcher, and the removal of the socket file at the end.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "process_config.h"
#include "server/router.h"
#include "server/startup_error.h"

namespace kavo::server {

// KAVO_SOCKET_DIR when set and valid UTF-8 (unchanged, even empty), else
// $HOME/kavo/var/sockets; either joined with "kavo_embedder". Fails with "HOME must be set".
Result<std::filesystem::path> socket_dir(const Config& config);
// The socket file inside the socket directory.
std::filesystem::path socket_path(const std::filesystem::path& dir);

// A bound, listening Unix stream socket (non-blocking, close-on-exec).
//
// Owns the descriptor. remove_socket_file unlinks the path only while it is still the
// socket this listener bound (same device and inode), so it never removes the socket of
// a server that started later on the same path.
class Listener {
 public:
  // Creates the directory (mode 0777 before the umask), refuses a path on which a server
  // still answers, removes a stale file there, binds and listens.
  static Result<Listener> bind(const std::filesystem::path& dir, const std::filesystem::path& path);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  int native_handle() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void remove_socket_file() const;

 private:
  Listener(int fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

// Raises the soft limit on open descriptors to the hard limit; called once at start-up.
void raise_open_file_limit();

// Accepts connections until SIGINT or SIGTERM arrives or accepting fails for good; each
// connection is served by its own task on `workers`. Transient accept errors (out of
// descriptors or memory, aborted connections) are logged at most once a second and
// accepting resumes after 100 ms. Out of descriptors, waiting clients are accepted on a
// spare descriptor and closed at once instead of being left to hang. Runs on the root
// context; adds SIGINT and SIGTERM to `signals` on entry.
boost::asio::awaitable<void> accept_loop(Listener& listener, boost::asio::signal_set& signals,
                                         boost::asio::io_context& workers, std::shared_ptr<const Router> router);

// Binding, serving and clean-up: the tail of start-up.
boost::asio::awaitable<Result<void>> serve(std::shared_ptr<const Router> router, const std::filesystem::path& dir,
                                           const std::filesystem::path& path, boost::asio::io_context& workers);

}  // namespace kavo::server
