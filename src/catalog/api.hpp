// The client of the maker's web service. One `TeskApi` is created at start-up and shared by every
// command that talks to the service; copies share one HTTP client (libcurl's multi interface driven
// by Boost.Asio), so no request holds a thread of the run-time while it waits. Short requests share
// one multi handle and its idle connections; each streamed download runs on one of its own, so
// several downloads are received on several threads.
//
// Settings of every request: User-Agent "Kelvo Tesk/<version>", 10 s to connect, 30 s for the whole
// request including its body (a streamed download instead fails once no byte arrived for 30 s, so a
// slow but steady transfer of a large installer completes), at most 10 redirects, no cookies, no retries, proxies from the usual
// environment variables, server certificates checked only against the root list compiled into the
// program (Debian's CA bundle in the production build, the development CA otherwise). A whole
// answer larger than ANSWER_LIMIT is an incomplete response.
#pragma once

#include "catalog/catalog.hpp"
#include "catalog/json_reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// The service's address, fixed at build time; its path is the version prefix "/v1" and every
// service path ("/catalog") is appended to it as it stands.
extern const std::string_view BASE_URL;
extern const std::string_view USER_AGENT;

struct ErrorBody {
  std::string code;
  std::string message;
};

// The body of an error answer.
struct ErrorEnvelope {
  ErrorBody error;
};

// The service's download grant: a one-time bearer token and the path of the installer.
struct DownloadAuthorisation {
  std::string token;
  std::string downloadPath;
};

// The largest answer read whole into memory (16 MiB); the catalogue is a few tens of kilobytes.
inline constexpr std::size_t ANSWER_LIMIT = 16 * 1024 * 1024;

// A whole answer: its status and every byte of its body.
struct Answer {
  long status = 0;
  std::string body;
};

// The head of a streamed answer, once the last redirect has been followed.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Why a streamed request ended early: before its head arrived, while its body was read, or because
// one of the caller's handlers stopped it (then `detail` is the handler's own text).
struct StreamFailure {
  enum class Stage { not_started, interrupted, stopped } stage;
  std::string detail;
};

class Engine;

class TeskApi {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, std::string>>;
  // Called once with the head; an error text stops the transfer before any of its body.
  using HeadHandler = std::function<std::optional<std::string>(const Head&)>;
  // Called with each chunk of the body as it arrives; an error text stops the transfer.
  using ChunkHandler = std::function<std::optional<std::string>(std::span<const char>)>;

  // `TeskApi::new`: the client on the given executor (the run-time's), or "Could not initialise
  // secure networking: {error}". The executor's context must outlive every copy. A development
  // build takes the service's address from KELVO_SERVICE_URL when it is set.
  static std::expected<TeskApi, std::string> create(boost::asio::any_io_executor executor);

#ifndef KELVO_PRODUCTION
  // Development and test builds only: the same client against another address (a stand-in of the
  // service on another port) and, for tests that must not wait half a minute, shorter time-outs.
  struct TestSettings {
    std::string base_url;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
  };
  static std::expected<TeskApi, std::string> create_for_tests(boost::asio::any_io_executor executor,
                                                              TestSettings settings);
#endif

  // The address every path is appended to: `BASE_URL` outside tests.
  const std::string& base_url() const;

  // GET base + path, decoded as T.
  template <class T>
  Result<T> get(std::string path) const {
    auto sending = send("GET", std::move(path), std::nullopt);
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(answer.error());
    co_return decode<T>(*answer);
  }

  // POST base + path with `body` as compact JSON (keys in ascending byte order), decoded as T.
  template <class T>
  Result<T> post(std::string path, nlohmann::json body) const {
    std::optional<std::string> text = body.dump();
    auto sending = send("POST", std::move(path), std::move(text));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(answer.error());
    co_return decode<T>(*answer);
  }

  // A refused status becomes `api_error`; a 2xx body is read as T by the strict reading rules.
  template <class T>
  static std::expected<T, std::string> decode(const Answer& answer) {
    if (answer.status < 200 || answer.status > 299) return std::unexpected(api_error(answer.status, answer.body));
    auto record = json_reader::read<T>(answer.body);
    if (!record) return std::unexpected("Kelvo Audio returned an invalid response: " + record.error());
    return record;
  }

  // The service's catalogue, read by the catalogue's reading rules only (not validated).
  Result<catalog::Catalog> catalog() const;

  // The download grant: POST of `body` to `path`, decoded as DownloadAuthorisation.
  Result<DownloadAuthorisation> authorise_download(std::string path, nlohmann::json body) const;

  // The error string of a refused request.
  static std::string api_error(long status, std::string_view body);

  // GET of an absolute URL with extra header lines, streaming the body through `on_chunk`; used for
  // the installer download under the settings of every other request, except that the whole-request
  // limit applies to the time without any byte received instead of the whole transfer.
  boost::asio::awaitable<std::expected<void, StreamFailure>> stream(std::string url, std::vector<std::string> headers,
                                                                    HeadHandler on_head,
                                                                    ChunkHandler on_chunk) const;

 private:
  explicit TeskApi(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  static std::expected<TeskApi, std::string> make(boost::asio::any_io_executor executor, std::string base_url,
                                                  std::chrono::milliseconds connect_timeout,
                                                  std::chrono::milliseconds total_timeout);
  Result<Answer> send(const char* method, std::string path, std::optional<std::string> body) const;

  std::shared_ptr<Engine> engine_;
};

}  // namespace api

template <>
struct json_reader::Record<api::ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields =
      std::make_tuple(field("code", &api::ErrorBody::code), field("message", &api::ErrorBody::message));
};

template <>
struct json_reader::Record<api::ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto fields = std::make_tuple(field("error", &api::ErrorEnvelope::error));
};

template <>
struct json_reader::Record<api::DownloadAuthorisation> {
  static constexpr std::string_view name = "DownloadAuthorisation";
  static constexpr auto fields = std::make_tuple(field("token", &api::DownloadAuthorisation::token),
                                                 field("downloadPath", &api::DownloadAuthorisation::downloadPath));
};
