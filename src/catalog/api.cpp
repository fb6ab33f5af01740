// The client of the maker's web service: its creation, whole answers and streamed downloads, and the
// service's error answers. The HTTP client beneath it is in api_http.cpp.
#include "catalog/api.hpp"

#include "catalog/api_http.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <span>

namespace api {

namespace asio = boost::asio;

namespace {

std::string answer_too_large() {
  return "the answer is larger than " + std::to_string(ANSWER_LIMIT / (1024 * 1024)) + " MiB";
}

}  // namespace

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
