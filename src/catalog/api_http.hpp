// The HTTP client beneath `TeskApi`: libcurl's multi interface driven by Boost.Asio. A transfer is
// one easy handle with the caller's handlers; the engine runs the client's short requests on one
// shared lane and each streamed download on a lane of its own (api_http.cpp).
#pragma once

#include "catalog/api.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace api {

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool head_done = false;
  std::optional<std::string> stopped;  // a handler's text
  std::string error;                   // the client library's description
};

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
  boost::asio::any_io_executor done_executor;  // the awaiting coroutine's

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t body_chunk(char* data, std::size_t size, std::size_t count, void* user);
};

class Lane;

// The shared HTTP client: the client's settings, the lane of its requests, and a new lane for
// each streamed download.
class Engine {
 public:
  Engine(boost::asio::any_io_executor executor, std::string base, std::chrono::milliseconds connect_limit,
         std::chrono::milliseconds total_limit);

  std::expected<void, std::string> init();

  // A configured easy handle for `url` with the client's settings.
  std::unique_ptr<Transfer> transfer(const std::string& url);

  // A short request, on the shared lane.
  boost::asio::awaitable<Outcome> run(std::unique_ptr<Transfer> t);

  // A streamed download on a lane of its own, whose TLS layer reads ahead: each system call
  // takes as many records as have arrived instead of a record header and then its body.
  boost::asio::awaitable<Outcome> run_stream(std::unique_ptr<Transfer> t, std::shared_ptr<Lane>& lane);

  const std::string base_url;
  const std::chrono::milliseconds connect_timeout;
  const std::chrono::milliseconds total_timeout;

 private:
  static CURLcode read_ahead(CURL*, void* context, void*);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Lane> requests_;
};

}  // namespace api
