#include "catalog/api.hpp"
#include "host/net/https.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace api {

namespace asio = boost::asio;

namespace {

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool head_done = false;
  std::optional<std::string> stopped;  // a handler's text
  std::string error;                   // the client library's description
};

std::string answer_too_large() {
  return "the answer is larger than " + std::to_string(ANSWER_LIMIT / (1024 * 1024)) + " MiB";
}

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// One request in flight: its easy handle, its callbacks and the head it has seen so far.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  TeskApi::HeadHandler on_head;
  TeskApi::ChunkHandler on_chunk;

  // The response head being read: a redirect's head is followed, not reported.
  long block_status = 0;
  bool block_location = false;
  std::optional<std::uint64_t> block_length;
  bool head_done = false;
  std::optional<std::string> stopped;
  bool read_ahead = false;  // its TLS layer reads ahead (see Lane::tls_holds_input)

  std::move_only_function<void(Outcome)> done;
  asio::any_io_executor done_executor;  // the awaiting coroutine's

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      t->block_status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
      t->block_location = false;
      t->block_length.reset();
    } else if (iequals_prefix(line, "location:")) {
      // The client follows a location only when it names something (blanks alone do not).
      t->block_location = t->block_location || line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos;
    } else if (iequals_prefix(line, "content-length:")) {
      auto value = line.substr(15);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      char* end = nullptr;
      std::uint64_t length = std::strtoull(value.data(), &end, 10);
      if (end != value.data()) t->block_length = length;
    } else if (line == "\r\n" || line == "\n") {
      bool informational = t->block_status >= 100 && t->block_status < 200;
      // The client's own rule: any 3xx answer with a location is followed.
      bool redirect = t->block_location && t->block_status >= 300 && t->block_status < 400;
      if (!informational && !redirect && !t->head_done) {
        t->head_done = true;
        if (t->on_head) {
          t->stopped = t->on_head(Head{t->block_status, t->block_length});
          if (t->stopped) return 0;  // stops the transfer
        }
      }
    }
    return n;
  }

  static std::size_t body_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (n == 0) return 0;
    t->stopped = t->on_chunk(std::span<const char>(data, n));
    return t->stopped ? CURL_WRITEFUNC_ERROR : n;
  }
};

// One curl multi handle whose sockets and timer are waited on by Asio. Every call into curl, and
// every use of the sockets and the timer, happens under the lane's own mutex; the callbacks that
// curl makes run inside those calls. The client's short requests share one lane (and its idle
// connections); each streamed download has a lane of its own, so downloads running at the same
// time are received on different threads instead of queueing for one lock.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(asio::any_io_executor executor) : executor_(executor), timer_(executor_) {}

  ~Lane() {
    // Idle connections may still be open: hand their sockets back to curl before it closes them.
    for (auto& [fd, socket] : sockets_) {
      socket->closed = true;
      socket->descriptor.release();
    }
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);
    }
  }

  std::expected<void, std::string> init() {
    multi_ = curl_multi_init();
    if (!multi_) return std::unexpected(std::string("the HTTP client could not be created"));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Lane::socket_changed);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Lane::timer_changed);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return {};
  }

  // Runs one transfer to its end; completes on the awaiting coroutine's executor.
  // (Not itself a coroutine: g++ 12 may destroy a lambda temporary inside a co_await twice.)
  asio::awaitable<Outcome> run(std::unique_ptr<Transfer> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [self = shared_from_this()](auto handler, std::unique_ptr<Transfer> transfer) mutable {
          transfer->done_executor = asio::get_associated_executor(handler, self->executor_);
          transfer->done = [handler = std::move(handler)](Outcome outcome) mutable { std::move(handler)(std::move(outcome)); };
          asio::post(self->executor_, [self, transfer = std::move(transfer)]() mutable {
            std::lock_guard lock(self->mutex_);
            self->start(std::move(transfer));
          });
        },
        asio::use_awaitable, std::move(t));
  }

 private:
  struct Socket {
    explicit Socket(asio::any_io_executor& executor, curl_socket_t fd) : descriptor(executor, fd) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void start(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    transfers_[raw->easy] = std::move(t);
    if (CURLMcode rc = curl_multi_add_handle(multi_, raw->easy); rc != CURLM_OK) {
      Outcome outcome;
      outcome.code = CURLE_FAILED_INIT;
      outcome.error = curl_multi_strerror(rc);
      finish(raw->easy, outcome, false);
    }
  }

  void finish(CURL* easy, Outcome outcome, bool added = true) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    if (added) curl_multi_remove_handle(multi_, easy);
    outcome.head_done = t->head_done;
    outcome.stopped = t->stopped;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (outcome.code != CURLE_OK && outcome.error.empty())
      outcome.error = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(outcome.code));
    auto done = std::move(t->done);
    auto executor = std::move(t->done_executor);
    t.reset();
    // Resume the caller on its own executor, never inside curl.
    asio::post(executor, [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  }

  void drain() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Outcome outcome;
      outcome.code = msg->data.result;
      finish(msg->easy_handle, std::move(outcome));
    }
  }

  // True when a transfer's TLS layer holds bytes it has read from the socket but not yet handed
  // out. curl asks OpenSSL only for decrypted bytes, so with read-ahead whole records can wait in
  // OpenSSL's buffer while the socket stays silent; they are read without waiting for the socket.
  bool tls_holds_input() const {
    for (const auto& [easy, t] : transfers_) {
      if (!t->read_ahead) continue;
      const curl_tlssessioninfo* info = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
          info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        continue;
      if (SSL_has_pending(static_cast<SSL*>(info->internals))) return true;
    }
    return false;
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain();
    if ((events & CURL_CSELECT_IN) && tls_holds_input()) {
      std::weak_ptr<Lane> weak = weak_from_this();
      asio::post(executor_, [weak, fd] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->sockets_.contains(fd)) self->act(fd, CURL_CSELECT_IN);
      });
    }
  }

  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
    std::weak_ptr<Lane> weak = weak_from_this();
    if ((socket->want & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [weak, socket, fd](boost::system::error_code ec) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      std::lock_guard lock(self->mutex_);
                                      socket->reading = false;
                                      if (ec || socket->closed) return;
                                      self->act(fd, CURL_CSELECT_IN);
                                      if (!socket->closed) self->arm(socket, fd);
                                    });
    }
    if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [weak, socket, fd](boost::system::error_code ec) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      std::lock_guard lock(self->mutex_);
                                      socket->writing = false;
                                      if (ec || socket->closed) return;
                                      self->act(fd, CURL_CSELECT_OUT);
                                      if (!socket->closed) self->arm(socket, fd);
                                    });
    }
  }

  static int socket_changed(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Lane*>(user);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        it->second->closed = true;
        it->second->descriptor.release();  // curl closes the socket itself
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) {
      it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->executor_, fd)).first;
    }
    it->second->want = what;
    self->arm(it->second, fd);
    return 0;
  }

  static int timer_changed(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Lane*>(user);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Lane> weak = self->weak_from_this();
    self->timer_.async_wait([weak](boost::system::error_code ec) {
      auto lane = weak.lock();
      if (ec || !lane) return;
      std::lock_guard lock(lane->mutex_);
      lane->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
};

// The shared HTTP client: the client's settings, the lane of its requests, and a new lane for
// each streamed download.
class Engine {
 public:
  Engine(asio::any_io_executor executor, std::string base, std::chrono::milliseconds connect_limit,
         std::chrono::milliseconds total_limit)
      : base_url(std::move(base)),
        connect_timeout(connect_limit),
        total_timeout(total_limit),
        executor_(executor),
        requests_(std::make_shared<Lane>(executor_)) {}

  std::expected<void, std::string> init() { return requests_->init(); }

  // A configured easy handle for `url` with the client's settings.
  std::unique_ptr<Transfer> transfer(const std::string& url) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    use_service_https(e);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::body_chunk);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    return t;
  }

  // A short request, on the shared lane.
  asio::awaitable<Outcome> run(std::unique_ptr<Transfer> t) { return requests_->run(std::move(t)); }

  // A streamed download on a lane of its own, whose TLS layer reads ahead: each system call
  // takes as many records as have arrived instead of a record header and then its body.
  asio::awaitable<Outcome> run_stream(std::unique_ptr<Transfer> t, std::shared_ptr<Lane>& lane) {
    lane = std::make_shared<Lane>(executor_);
    if (auto ready = lane->init(); !ready) {
      lane = requests_;  // without a lane of its own it shares the requests' one
    } else {
      t->read_ahead = true;
      curl_easy_setopt(t->easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::read_ahead);
    }
    return lane->run(std::move(t));
  }

  const std::string base_url;
  const std::chrono::milliseconds connect_timeout;
  const std::chrono::milliseconds total_timeout;

 private:
  static CURLcode read_ahead(CURL*, void* context, void*) {
    auto* tls = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_read_ahead(tls, 1);
    SSL_CTX_set_default_read_buffer_len(tls, 256 * 1024);
    return CURLE_OK;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Lane> requests_;
};

std::expected<TeskApi, std::string> TeskApi::make(asio::any_io_executor executor, std::string base_url,
                                                  std::chrono::milliseconds connect_timeout,
                                                  std::chrono::milliseconds total_timeout) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return std::unexpected(std::string("Could not initialise secure networking: ") + curl_easy_strerror(global));
  auto engine = std::make_shared<Engine>(std::move(executor), std::move(base_url), connect_timeout, total_timeout);
  if (auto ready = engine->init(); !ready)
    return std::unexpected("Could not initialise secure networking: " + ready.error());
  return TeskApi(std::move(engine));
}

std::expected<TeskApi, std::string> TeskApi::create(asio::any_io_executor executor) {
  std::string base(BASE_URL);
#ifndef KELVO_PRODUCTION
  // Development builds only: a stand-in of the service on a port of its own (a benchmark's, which
  // must not meet whatever else holds the development port).
  if (const char* url = std::getenv("KELVO_SERVICE_URL"); url && *url) base = url;
#endif
  return make(std::move(executor), std::move(base), std::chrono::seconds(10), std::chrono::seconds(30));
}

#ifndef KELVO_PRODUCTION
std::expected<TeskApi, std::string> TeskApi::create_for_tests(asio::any_io_executor executor, TestSettings settings) {
  return make(std::move(executor), std::move(settings.base_url), settings.connect_timeout, settings.total_timeout);
}
#endif

const std::string& TeskApi::base_url() const { return engine_->base_url; }

TeskApi::Result<Answer> TeskApi::send(const char* method, std::string path, std::optional<std::string> body) const {
  auto engine = engine_;
  auto t = engine->transfer(engine->base_url + path);
  if (!t) co_return std::unexpected(std::string("The Kelvo service could not be reached: the request could not be created"));
  auto answer = std::make_shared<Answer>();
  // An answer is held whole in memory: one larger than any the service sends is refused as soon
  // as it announces or reaches that size, instead of growing until the time-out.
  t->on_head = [](const Head& head) -> std::optional<std::string> {
    if (head.content_length && *head.content_length > ANSWER_LIMIT) return answer_too_large();
    return std::nullopt;
  };
  t->on_chunk = [answer](std::span<const char> chunk) -> std::optional<std::string> {
    if (chunk.size() > ANSWER_LIMIT - answer->body.size()) return answer_too_large();
    answer->body.append(chunk.data(), chunk.size());
    return std::nullopt;
  };
  if (std::string_view(method) == "POST") {
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
    curl_easy_setopt(t->easy, CURLOPT_COPYPOSTFIELDS, body ? body->c_str() : "");
  }
  Outcome outcome = co_await engine->run(std::move(t));
  if (outcome.stopped) co_return std::unexpected("Kelvo Audio returned an incomplete response: " + *outcome.stopped);
  if (outcome.code != CURLE_OK) {
    if (outcome.head_done && outcome.code != CURLE_TOO_MANY_REDIRECTS)
      co_return std::unexpected("Kelvo Audio returned an incomplete response: " + outcome.error);
    co_return std::unexpected("The Kelvo service could not be reached: " + outcome.error);
  }
  answer->status = outcome.status;
  co_return std::move(*answer);
}

TeskApi::Result<catalog::Catalog> TeskApi::catalog() const { return get<catalog::Catalog>("/catalog"); }

TeskApi::Result<DownloadAuthorisation> TeskApi::authorise_download(std::string path, nlohmann::json body) const {
  return post<DownloadAuthorisation>(std::move(path), std::move(body));
}

std::string TeskApi::api_error(long status, std::string_view body) {
  if (status == 429) return "rate_limited: Please wait a few seconds before trying again.";
  if (auto envelope = json_reader::read<ErrorEnvelope>(body))
    return envelope->error.code + ": " + envelope->error.message;
  return "service_error: The Kelvo service could not complete this request. Please try again.";
}

asio::awaitable<std::expected<void, StreamFailure>> TeskApi::stream(std::string url, std::vector<std::string> headers,
                                                                    HeadHandler on_head, ChunkHandler on_chunk) const {
  auto engine = engine_;
  auto t = engine->transfer(url);
  if (!t) co_return std::unexpected(StreamFailure{StreamFailure::Stage::not_started, "the request could not be created"});
  for (const auto& line : headers) t->headers = curl_slist_append(t->headers, line.c_str());
  if (t->headers) curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
  // An installer may take longer than the whole-request limit to arrive over a slow line: the
  // transfer ends only when it stalls, that is when no byte has come for that long.
  const auto stall_seconds = std::max<long>(1, static_cast<long>((engine->total_timeout.count() + 999) / 1000));
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(t->easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(t->easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  t->on_head = std::move(on_head);
  t->on_chunk = std::move(on_chunk);
  std::shared_ptr<Lane> lane;  // held until the transfer has ended
  auto running = engine->run_stream(std::move(t), lane);
  Outcome outcome = co_await std::move(running);
  if (outcome.stopped) co_return std::unexpected(StreamFailure{StreamFailure::Stage::stopped, *outcome.stopped});
  if (outcome.code != CURLE_OK) {
    auto stage = outcome.head_done && outcome.code != CURLE_TOO_MANY_REDIRECTS ? StreamFailure::Stage::interrupted
                                                                               : StreamFailure::Stage::not_started;
    co_return std::unexpected(StreamFailure{stage, outcome.error});
  }
  co_return std::expected<void, StreamFailure>{};
}

}  // namespace api
