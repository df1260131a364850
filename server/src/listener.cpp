#include "server/listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kbase/os_error.h"
#include "logger/event.h"
#include "server/http_connection.h"

namespace kavo::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kavo_embedder";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107 on Linux

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& text = path.native();
  if (text.size() > kMaxSocketPath) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

// True when a server accepts connections on path right now.
bool server_answers(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A full backlog (EAGAIN) still means a live listener.
  bool alive = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return alive;
}

// Errors after which accepting can go on: the condition is the process's or the peer's,
// not the listener's.
bool is_transient_accept_error(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    case EPROTO: return true;
    default: return false;
  }
}

// Descriptors held in reserve. At the descriptor limit accept cannot take a waiting
// client, which would then hang in the backlog; giving up a spare for a moment lets the
// client be accepted and closed at once, so it sees a closed connection instead. Two are
// kept because another thread may open a file in that moment (the file logger opens its
// file on its first line) and keep the freed slot.
class SpareDescriptors {
 public:
  enum class Outcome { Refused, NoneWaiting, NoSpare };

  SpareDescriptors() {
    for (int& fd : fds_) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~SpareDescriptors() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  // Takes back spares lost to other threads, but only while a descriptor remains free
  // beside them, so that a freed descriptor serves the next client first.
  void restore() {
    for (int& fd : fds_) {
      if (fd >= 0) continue;
      fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      int room = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (room < 0) {
        ::close(fd);
        fd = -1;
        return;
      }
      ::close(room);
    }
  }

  // Accepts one waiting connection in a spare's place and closes it.
  Outcome refuse_one(int listener) {
    for (int& spare : fds_) {
      if (spare < 0) continue;
      ::close(spare);
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int err = errno;
      if (fd >= 0) ::close(fd);
      spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) return Outcome::Refused;
      if (err != EMFILE && err != ENFILE) return Outcome::NoneWaiting;
      // Another thread took the freed slot: try the next spare.
    }
    return Outcome::NoSpare;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The server cannot be stopped cleanly without its signal handlers: a fatal stop.
void install_handler(asio::signal_set& signals, int signal_number, const char* fatal_message) {
  boost::system::error_code ec;
  signals.add(signal_number, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", fatal_message, ec.message().c_str());
    std::abort();
  }
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<fs::path> socket_dir(const Config& config) {
  fs::path base;
  if (auto dir = config.socket_dir.utf8()) {
    base = *dir;
  } else if (auto home = config.home.utf8()) {
    base = *home + "/kavo/var/sockets";
  } else {
    return std::unexpected(Error("HOME must be set"));
  }
  return base / "kavo_embedder";
}

fs::path socket_path(const fs::path& dir) { return dir / "rpc.sock"; }

Result<Listener> Listener::bind(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) {
    return std::unexpected(
        Error(kbase::os_error_text(ec.value())).context("Failed to create service socket directory"));
  }

  // A socket file left by a killed server is removed; one a live server answers on is not.
  if (server_answers(path)) {
    return std::unexpected(Error(fmt::format("Another server is already listening on {}", path.native())));
  }
  ::unlink(path.c_str());

  sockaddr_un addr;
  if (!fill_address(path, addr)) return std::unexpected(Error("path must be shorter than SUN_LEN"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(kbase::os_error_text(errno)));
  // The kernel caps the backlog at its own maximum.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, INT_MAX) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error(kbase::os_error_text(err)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error(kbase::os_error_text(err)));
  }
  KLOG_INFO(kTarget, "Listening on unix:{}", path.native());
  return Listener(fd, path, st.st_dev, st.st_ino);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::remove_socket_file() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

asio::awaitable<void> accept_loop(Listener& listener, asio::signal_set& signals, asio::io_context& workers,
                                  std::shared_ptr<const Router> router) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the signal handler, which may run after this frame is gone.
  struct Watch {
    explicit Watch(asio::any_io_executor ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;  // watches the listener's descriptor for readiness
    bool stopping = false;
  };
  auto watch = std::make_shared<Watch>(executor, ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
  install_handler(signals, SIGINT, "failed to install Ctrl+C handler");
  install_handler(signals, SIGTERM, "failed to install SIGTERM handler");
  signals.async_wait([watch](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    if (signal_number == SIGINT) {
      KLOG_INFO(kTarget, "Received SIGINT, shutting down...");
    } else {
      KLOG_INFO(kTarget, "Received SIGTERM, shutting down...");
    }
    watch->stopping = true;
    watch->descriptor.cancel();
  });

  asio::steady_timer pause(executor);
  SpareDescriptors spares;
  // A lasting condition (out of descriptors) is logged at most once a second.
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  auto log_transient = [&last_logged](int err) {
    auto now = std::chrono::steady_clock::now();
    if (last_logged && now - *last_logged < std::chrono::seconds(1)) return;
    last_logged = now;
    KLOG_ERROR(kTarget, "Unix socket accept error: {}", kbase::os_error_text(err));
  };
  while (!watch->stopping) {
    auto [wait_ec] = co_await watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
    if (watch->stopping) break;
    if (wait_ec) {
      KLOG_ERROR(kTarget, "Unix socket accept error: {}", wait_ec.message());
      break;
    }
    for (;;) {
      int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        asio::local::stream_protocol::socket socket(workers);
        boost::system::error_code assign_ec;
        socket.assign(asio::local::stream_protocol(), fd, assign_ec);
        if (assign_ec) {
          ::close(fd);
          continue;
        }
        asio::co_spawn(workers, serve_connection(std::move(socket), router), asio::detached);
        // Each connection is one pass: yield so that a shutdown signal that arrived meanwhile
        // is seen, or a steady stream of connections would hold the server open.
        co_await asio::post(executor, asio::use_awaitable);
        if (watch->stopping) break;
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        spares.restore();
        break;
      }
      if (!is_transient_accept_error(err)) {
        KLOG_ERROR(kTarget, "Unix socket accept error: {}", kbase::os_error_text(err));
        watch->stopping = true;
        break;
      }
      if (err == EMFILE || err == ENFILE) {
        auto outcome = spares.refuse_one(listener.native_handle());
        log_transient(err);
        if (outcome == SpareDescriptors::Outcome::Refused) continue;  // the next waiting client
        if (outcome == SpareDescriptors::Outcome::NoneWaiting) break;
      } else {
        log_transient(err);
      }
      // Clients may still wait in the backlog: try again after the pause.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      if (watch->stopping) break;
    }
  }
  signals.cancel();
}

asio::awaitable<Result<void>> serve(std::shared_ptr<const Router> router, const fs::path& dir, const fs::path& path,
                                    asio::io_context& workers) {
  auto listener = Listener::bind(dir, path);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  {
    asio::signal_set signals(co_await asio::this_coro::executor);
    co_await accept_loop(*listener, signals, workers, std::move(router));
    KLOG_INFO(kTarget, "Cleaning up socket: {}", path.native());
    listener->remove_socket_file();
  }
  // The handlers are never taken away: once the watcher has fired, further signals change nothing.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  co_return Result<void>{};
}

}  // namespace kavo::server
