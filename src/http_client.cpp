/*
 * Runs HTTP transfers on one libcurl multi handle that a dedicated thread drives. A caller
 * reserves an id, submits a request with a completion and may cancel by id. submit and cancel only
 * change the queues under the mutex and then wake the driver with curl_multi_wakeup. Each pass of
 * the driver starts queued transfers, aborts cancelled ids, performs I/O and hands finished
 * transfers to finish(). The header and body callbacks run inside curl_multi_perform on the driver
 * thread and can end a transfer early by returning 0.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <charconv>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace kavo::http {
namespace {

// One request in flight; owned by the driver thread once submitted.
struct Transfer {
  // Key in Impl::active. finish() gets back from the easy handle to this Transfer through
  // CURLOPT_PRIVATE, then uses this id to take it out of the map.
  std::uint64_t id = 0;
  Request request;
  std::move_only_function<void(Result)> complete;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Response response;
  // Set when wants_body refuses the final status, so that finish() treats the CURLE_WRITE_ERROR
  // that follows as a success.
  bool stopped_after_head = false;
  bool body_too_large = false;
  // curl writes its detailed message here. finish() prefers it to curl_easy_strerror when it is
  // not empty.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Every path that drops a started transfer (finish, abort, ~Impl) removes the easy handle from
  // the multi handle before this cleanup runs.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void fail(std::string_view reason) {
    complete(std::unexpected(Error{fmt::format("error sending request for url ({}): {}", request.url, reason)}));
  }
};

// Header lines of every response block arrive here, the status line first and an empty
// line last; the final (non-1xx) block decides whether the body is wanted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every response block overwrites status and reason, so after a 1xx block the final block's line
  // wins. "HTTP/1.1 404 Not Found\r\n" gives 404 and "Not Found"; a status line without a number
  // gives 0.
  if (line.starts_with("HTTP/")) {
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    int status = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    t.response.status = ec == std::errc() ? status : 0;
    std::string_view reason(end, rest.data() + rest.size() - end);
    while (reason.starts_with(' ')) reason.remove_prefix(1);
    while (reason.ends_with('\n') || reason.ends_with('\r') || reason.ends_with(' ')) reason.remove_suffix(1);
    t.response.reason = std::string(reason);
  } else if ((line == "\r\n" || line == "\n") && t.response.status >= 200 && t.request.wants_body &&
             !t.request.wants_body(t.response.status)) {
    t.response.body_read = false;
    t.stopped_after_head = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR, which finish() expects
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // body.size() never passes body_limit, because a chunk is only appended when it fits, so the
  // subtraction cannot wrap. With limit 10, 8 bytes held and a 3-byte chunk, 3 > 2 ends the
  // transfer.
  if (n > t.request.body_limit - t.response.body.size()) {
    t.body_too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.response.body.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Impl {
  Settings settings;
  CURLM* multi = nullptr;
  std::thread driver;

  std::mutex mutex;  // guards the members below
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancelled;
  // Filled by reserve_id and emptied by submit. A true value means cancel arrived before submit.
  std::unordered_map<std::uint64_t, bool> reserved;  // ids not yet submitted: cancelled already?
  bool stopping = false;
  std::uint64_t next_id = 1;

  // Touched by the driver thread only (and by the destructor after joining it).
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

  // Runs only after the driver has been joined, so it fails every active and queued transfer on
  // the destroying thread. Queued cancel ids are simply dropped.
  ~Impl() {
    for (auto& [id, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      t->fail("the HTTP client was shut down");
    }
    active.clear();
    for (auto& t : incoming) t->fail("the HTTP client was shut down");
    incoming.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Each early return calls fail(), and the unique_ptr then destroys the transfer. It enters
  // active only once curl_multi_add_handle has accepted it.
  void start(std::unique_ptr<Transfer> t) {
    // curl would guess "http://" for a URL without a scheme; such a URL is refused instead.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return t->fail("could not create a curl URL handle");
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, t->request.url.c_str(), 0); code != CURLUE_OK) {
      return t->fail(curl_url_strerror(code));
    }
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return t->fail("could not create a curl handle");
    CURL* e = t->easy;
    const Request& r = t->request;
    auto proxy = settings.proxy.proxy_for(r.url);
    // A request timeout of zero or less falls back to the client-wide timeout.
    auto timeout = r.timeout.count() > 0 ? r.timeout : settings.timeout;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // The proxy was chosen (NO_PROXY included) by us; curl must not consult the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // curl does not copy POSTFIELDS. The body stays valid because the Transfer owns the request
      // until it is completed and destroyed.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // Without this curl waits for a "100 Continue" before sending a large body.
      t->headers = curl_slist_append(t->headers, "Expect:");
      if (!r.content_type.empty()) {
        t->headers = curl_slist_append(t->headers, ("Content-Type: " + r.content_type).c_str());
      }
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    } else if (r.method != "GET") {
      return t->fail("unsupported method " + r.method);
    }
    if (CURLMcode code = curl_multi_add_handle(multi, e); code != CURLM_OK) {
      return t->fail(curl_multi_strerror(code));
    }
    active.emplace(t->id, std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto node = active.extract(raw->id);
    std::unique_ptr<Transfer> t = std::move(node.mapped());
    curl_multi_remove_handle(multi, easy);
    // On a stop after the head the response keeps an empty body with body_read false. The status
    // comes from curl and replaces the one parsed in on_header.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->stopped_after_head)) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      t->complete(std::move(t->response));
    } else if (t->body_too_large) {
      t->fail(fmt::format("the reply body is larger than {} bytes", t->request.body_limit));
    } else {
      t->fail(t->error_buffer[0] != '\0' ? t->error_buffer : curl_easy_strerror(code));
    }
  }

  void abort(std::uint64_t id) {
    auto it = active.find(id);
    // An id that has already finished, or was never started, is ignored.
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    t->fail("the request was cancelled");
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::vector<std::uint64_t> cancels;
      {
        std::lock_guard lock(mutex);
        // Transfers still in incoming when stopping are left for ~Impl to fail.
        if (stopping) return;
        fresh.swap(incoming);
        cancels.swap(cancelled);
      }
      // Starting before aborting lets a cancel queued in the same pass as its submit find the
      // transfer in active.
      for (auto& t : fresh) start(std::move(t));
      for (std::uint64_t id : cancels) abort(id);
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a socket is ready, curl's next timer, a wake-up from submit/cancel, or 1 s.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Settings settings) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // curl_global_init runs once per process. A failure is remembered, and every later create
  // returns the same error.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK)
    return std::unexpected(fmt::format("failed to initialise libcurl: {}", curl_easy_strerror(init)));

  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(std::string("failed to create the curl multi handle"));
  try {
    // The thread holds a raw Impl pointer. That is sound only because ~HttpClient joins the thread
    // before impl_ is destroyed.
    impl->driver = std::thread([raw = impl.get()] {
      pthread_setname_np(pthread_self(), "kavo-http");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to start the HTTP client thread: {}", e.what()));
  }
  // Built with new because the constructor is private.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stopping is set under the mutex so that run() sees it at its next check, and the wakeup cuts
// short curl_multi_poll's wait of up to 1 s.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->driver.join();
}

// Reserving before submit lets a cancel arrive before the request exists. The reservation records
// that cancel so submit can honour it.
std::uint64_t HttpClient::reserve_id() {
  std::lock_guard lock(impl_->mutex);
  const std::uint64_t id = impl_->next_id++;
  impl_->reserved.emplace(id, false);
  return id;
}

void HttpClient::submit(std::uint64_t id, Request request, Completion complete) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->request = std::move(request);
  t->complete = std::move(complete);
  {
    std::lock_guard lock(impl_->mutex);
    auto node = impl_->reserved.extract(id);
    // An id that was never reserved is queued as well. Only a reservation already marked cancelled
    // keeps the transfer here.
    if (node.empty() || !node.mapped()) {
      impl_->incoming.push_back(std::move(t));  // leaves t empty
    }
  }
  // The moved-from pointer is null when queued. Otherwise the completion fails here, on the
  // caller's thread and outside the lock.
  if (t != nullptr) return t->fail("the request was cancelled");  // cancelled before it was submitted
  curl_multi_wakeup(impl_->multi);
}

void HttpClient::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->reserved.find(id); it != impl_->reserved.end()) {
      it->second = true;  // submit() fails it
      return;
    }
    // Ids that are no longer reserved go to the driver, whose abort() ignores any that have
    // already finished.
    impl_->cancelled.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

}  // namespace kavo::http
