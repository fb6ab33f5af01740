// The HTTP client beneath TeskApi: the transfers' head and body callbacks, the lanes (a curl multi
// handle whose sockets and timer Asio waits on) and the engine that configures and runs transfers.
#include "catalog/api_http.hpp"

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
#include <string_view>
#include <utility>

namespace api {

namespace asio = boost::asio;

namespace {

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t Transfer::header_line(char* data, std::size_t size, std::size_t count, void* user) {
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

std::size_t Transfer::body_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n == 0) return 0;
  t->stopped = t->on_chunk(std::span<const char>(data, n));
  return t->stopped ? CURL_WRITEFUNC_ERROR : n;
}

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

Engine::Engine(asio::any_io_executor executor, std::string base, std::chrono::milliseconds connect_limit,
               std::chrono::milliseconds total_limit)
    : base_url(std::move(base)),
      connect_timeout(connect_limit),
      total_timeout(total_limit),
      executor_(executor),
      requests_(std::make_shared<Lane>(executor_)) {}

std::expected<void, std::string> Engine::init() { return requests_->init(); }

std::unique_ptr<Transfer> Engine::transfer(const std::string& url) {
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

asio::awaitable<Outcome> Engine::run(std::unique_ptr<Transfer> t) { return requests_->run(std::move(t)); }

asio::awaitable<Outcome> Engine::run_stream(std::unique_ptr<Transfer> t, std::shared_ptr<Lane>& lane) {
  lane = std::make_shared<Lane>(executor_);
  if (auto ready = lane->init(); !ready) {
    lane = requests_;  // without a lane of its own it shares the requests' one
  } else {
    t->read_ahead = true;
    curl_easy_setopt(t->easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::read_ahead);
  }
  return lane->run(std::move(t));
}

CURLcode Engine::read_ahead(CURL*, void* context, void*) {
  auto* tls = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_read_ahead(tls, 1);
  SSL_CTX_set_default_read_buffer_len(tls, 256 * 1024);
  return CURLE_OK;
}

}  // namespace api
