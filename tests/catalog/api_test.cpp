#include "harness.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

using namespace testing_service;
using nlohmann::json;

namespace {

class ApiTest : public ServiceTest {};

// Runs a catalogue fetch that is expected to fail. If it succeeds instead, the expectation records
// the failure and an empty string is returned.
std::string catalogue_error(ApiTest& t, api::TeskApi& api) {
  auto result = run(t.io, api.catalog());
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error();
}

TEST_F(ApiTest, FetchesTheCatalogueWithTheClientSettings) {
  auto api = client();
  auto result = run(io, api.catalog());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The result must equal the service's own catalogue, read through the same reader.
  EXPECT_EQ(*result, *catalog::read(service->catalog().dump()));
  auto request = service->last_request("catalog");
  EXPECT_EQ(request["userAgent"], "Kelvo Tesk/1.6.12");
  EXPECT_EQ(request["cookie"], "");

  // The idle connection is reused: no second handshake.
  EXPECT_TRUE(run(io, api.catalog()).has_value());
  // A second fetch over one connection shows the idle connection was kept and reused.
  EXPECT_EQ(service->requests("connections"), 1u);
}

TEST_F(ApiTest, RefusedAnswersBecomeTheirErrorStrings) {
  const std::string envelope = R"({"error":{"code":"not_found","message":" No such thing "}})";
  const std::string service_error =
      "service_error: The Kelvo service could not complete this request. Please try again.";
  // Each row pairs a status and body with the exact error text. 429 always maps to the rate-limit
  // text, whatever the body. A well-formed envelope gives "code: message" verbatim, spaces
  // included, even with an extra top-level member. Non-JSON and empty bodies, a non-string code, a
  // repeated key, trailing text and a 304 all give the generic service error.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {429, envelope, "rate_limited: Please wait a few seconds before trying again."},
      {429, "", "rate_limited: Please wait a few seconds before trying again."},
      {404, envelope, "not_found:  No such thing "},
      {404, R"({"error":{"code":"","message":"m"},"extra":1})", ": m"},
      {500, "<html><body>Bad gateway</body></html>", service_error},
      {500, "", service_error},
      {500, R"({"error":{"code":7,"message":"m"}})", service_error},
      {500, R"({"error":{"code":"a","message":"m","code":"b"}})", service_error},
      {500, envelope + " x", service_error},
      {304, "", service_error},
  };
  auto api = client();
  for (const auto& c : cases) {
    service->set_fault("catalog", {{"status", c.status}, {"body", c.body}});
    EXPECT_EQ(catalogue_error(*this, api), c.expected) << c.status << " " << c.body;
  }
}

TEST_F(ApiTest, SuccessfulAnswersThatDoNotReadAsTheRecordAreInvalid) {
  auto api = client();
  // The bodies checked are empty, HTML, a record without products, and a valid record followed by
  // more JSON. Each must give the invalid-response prefix with a non-empty detail after it.
  for (std::string body : {"", "<html></html>", R"({"schema":1})", R"({"schema":1,"products":[]} [])"}) {
    service->set_fault("catalog", {{"body", body}});
    auto error = catalogue_error(*this, api);
    EXPECT_TRUE(error.starts_with("Kelvo Audio returned an invalid response: ")) << error;
    EXPECT_GT(error.size(), std::string("Kelvo Audio returned an invalid response: ").size());
  }
  service->set_fault("catalog", {{"body", R"({"schema":1})"}});
  // The detail for a record without products names the expected type.
  EXPECT_NE(catalogue_error(*this, api).find("Catalog"), std::string::npos);
}

TEST_F(ApiTest, TheCatalogueIsNotValidatedHere) {
  auto text = service->catalog();
  // A later schema number and a zero size are both accepted, because the client only reads the
  // record and does not check these values.
  text["schema"] = 2;
  text["products"][0]["platforms"]["macos-universal"]["size"] = 0;
  service->set_fault("catalog", {{"body", text.dump()}});
  auto api = client();
  auto result = run(io, api.catalog());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->schema, 2);
  EXPECT_EQ(result->products[0].platforms.at("macos-universal").size, 0u);
}

// The heads a streamed GET of the catalogue reports, and how it ended.
struct Streamed {
  std::vector<long> heads;
  std::string body;
  // This is set only when the stream fails, and holds the stage it failed at.
  std::optional<api::StreamFailure::Stage> failure;
};

Streamed stream_catalogue(ApiTest& t, api::TeskApi& api) {
  // Both callbacks share one record through the shared pointer, and a copy of it is returned once
  // the stream has run.
  auto seen = std::make_shared<Streamed>();
  auto result = run(t.io, api.stream(
                              api.base_url() + "/catalog", {},
                              [seen](const api::Head& head) -> std::optional<std::string> {
                                seen->heads.push_back(head.status);
                                return std::nullopt;
                              },
                              [seen](std::span<const char> chunk) -> std::optional<std::string> {
                                seen->body.append(chunk.data(), chunk.size());
                                return std::nullopt;
                              }));
  if (!result) seen->failure = result.error().stage;
  return *seen;
}

TEST_F(ApiTest, AnyRedirectWithALocationIsFollowedAndOnlyThat) {
  auto api = client();
  // A 300 with a location is followed like the others: the head reported is the final one.
  service->set_fault("catalog", {{"redirects", 2}, {"redirectStatus", 300}});
  auto followed = stream_catalogue(*this, api);
  EXPECT_EQ(followed.heads, std::vector<long>{200});
  EXPECT_EQ(followed.body, service->catalog().dump());
  // After the redirects, a plain fetch on the same client still succeeds.
  EXPECT_TRUE(run(io, api.catalog()).has_value());

  // A 302 with an empty location is the answer itself: its head is reported, and a body that
  // stalls after it is an incomplete response, not an unreachable service.
  service->set_fault("catalog", {{"status", 302}, {"location", ""}, {"body", "moved"}});
  auto answered = stream_catalogue(*this, api);
  EXPECT_EQ(answered.heads, std::vector<long>{302});
  EXPECT_EQ(answered.body, "moved");
  EXPECT_FALSE(answered.failure.has_value());

  // A separate client with a 3-second limit keeps the stalled case short.
  auto stalling = client(std::chrono::seconds(3));
  service->set_fault("catalog", {{"status", 302}, {"location", ""}, {"body", "moved"}, {"stall", true}});
  const std::string error = catalogue_error(*this, stalling);
  EXPECT_TRUE(error.starts_with("Kelvo Audio returned an incomplete response: ")) << error;
}

TEST_F(ApiTest, AnAnswerLargerThanTheLimitIsIncompleteInsteadOfHeldWhole) {
  const std::string too_large = "Kelvo Audio returned an incomplete response: the answer is larger than 16 MiB";
  const json grant_body = {{"schema", 1}, {"product", "kelvo.pellin"}, {"platform", "macos-universal"}};
  struct Case {
    std::string route;
    json fault;
  } cases[] = {
      {"catalog", {{"bodyBytes", api::ANSWER_LIMIT + 1}}},                       // refused by its length
      {"catalog", {{"bodyBytes", api::ANSWER_LIMIT + 1}, {"chunked", true}}},    // refused while read
      {"catalog", {{"status", 500}, {"bodyBytes", api::ANSWER_LIMIT + 1}, {"chunked", true}}},
      {"authorise", {{"bodyBytes", std::uint64_t{1} << 30}, {"chunked", true}}},  // 1 GiB: not waited for
  };
  auto api = client();
  for (const auto& c : cases) {
    service->set_fault(c.route, c.fault);
    std::string error;
    if (c.route == "catalog") {
      error = catalogue_error(*this, api);
    } else {
      auto grant = run(io, api.authorise_download("/downloads/authorise", grant_body));
      error = grant ? "(granted)" : grant.error();
    }
    EXPECT_EQ(error, too_large) << c.route << " " << c.fault.dump();
  }
  // An answer of exactly the limit is read whole (and, being only white space, is no record).
  service->set_fault("catalog", {{"bodyBytes", api::ANSWER_LIMIT}, {"chunked", true}});
  EXPECT_TRUE(catalogue_error(*this, api).starts_with("Kelvo Audio returned an invalid response: "));
}

TEST_F(ApiTest, FollowsTenRedirectsButNotEleven) {
  auto api = client();
  // Ten redirects are followed; an eleventh makes the service count as unreachable.
  service->set_fault("catalog", {{"redirects", 10}});
  auto ten = run(io, api.catalog());
  EXPECT_TRUE(ten.has_value()) << ten.error();
  service->set_fault("catalog", {{"redirects", 11}});
  EXPECT_TRUE(catalogue_error(*this, api).starts_with("The Kelvo service could not be reached: "));
}

TEST_F(ApiTest, ABodyThatStallsPastTheWholeRequestTimeOutIsIncomplete) {
  // The client's real limit is 30 s; the test build shortens it so as not to wait that long.
  auto api = client(std::chrono::seconds(4));
  service->set_fault("catalog", {{"stall", true}});
  auto error = catalogue_error(*this, api);
  EXPECT_TRUE(error.starts_with("Kelvo Audio returned an incomplete response: ")) << error;
}

TEST_F(ApiTest, NoAnswerMeansTheServiceCouldNotBeReached) {
  // A port on which nothing listens.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  auto closed = api::TeskApi::create_for_tests(io.get_executor(), {"https://127.0.0.1:" + std::to_string(port) + "/v1"});
  ASSERT_TRUE(closed.has_value());
  auto error = catalogue_error(*this, *closed);
  EXPECT_TRUE(error.starts_with("The Kelvo service could not be reached: ")) << error;
}

TEST_F(ApiTest, AServerCertificateFromAnotherAuthorityIsRefused) {
  auto options = standin_options();
  options.certificate = KELVO_SERVICE_ROGUE_CERTIFICATE;
  options.key = KELVO_SERVICE_ROGUE_KEY;
  standin::Service rogue(options);
  auto api = api::TeskApi::create_for_tests(io.get_executor(), {rogue.base_url()});
  ASSERT_TRUE(api.has_value());
  auto error = catalogue_error(*this, *api);
  EXPECT_TRUE(error.starts_with("The Kelvo service could not be reached: ")) << error;
  // The rogue service records no catalogue request, so the connection was refused before any
  // request was sent.
  EXPECT_EQ(rogue.requests("catalog"), 0u);
}

TEST_F(ApiTest, TheDownloadGrantIsAPostOfCompactSortedJson) {
  auto api = client();
  json body = {{"schema", 1}, {"product", "kelvo.pellin"}, {"platform", "macos-universal"}};
  auto grant = run(io, api.authorise_download("/downloads/authorise", body));
  ASSERT_TRUE(grant.has_value()) << grant.error();
  EXPECT_FALSE(grant->token.empty());
  EXPECT_EQ(grant->downloadPath, "/downloads/kelvo.pellin/PELLIN-1.5.0.dmg");
  auto request = service->last_request("authorise");
  // The body must be compact, with its keys in sorted order.
  EXPECT_EQ(request["body"], R"({"platform":"macos-universal","product":"kelvo.pellin","schema":1})");
  EXPECT_EQ(request["contentType"], "application/json");

  body["product"] = "kelvo.unknown";
  auto refused = run(io, api.authorise_download("/downloads/authorise", body));
  ASSERT_FALSE(refused.has_value());
  // An unknown product gives the service's own code and message.
  EXPECT_EQ(refused.error(), "product_not_found: No such product.");

  // A 200 answer holding only a token does not read as a grant, and the error names the expected
  // type.
  service->set_fault("authorise", {{"body", R"({"token":"t"})"}, {"status", 200}});
  auto invalid = run(io, api.authorise_download("/downloads/authorise", body));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("Kelvo Audio returned an invalid response: ")) << invalid.error();
  EXPECT_NE(invalid.error().find("DownloadAuthorisation"), std::string::npos) << invalid.error();
}

TEST_F(ApiTest, ConcurrentRequestsShareTheClient) {
  auto api = client();
  std::vector<std::future<std::expected<catalog::Catalog, std::string>>> futures;
  // Eight fetches are spawned on the single-threaded context before any of them runs.
  for (int i = 0; i < 8; ++i) futures.push_back(boost::asio::co_spawn(io, api.catalog(), boost::asio::use_future));
  // The context is restarted, since it may have stopped after earlier runs.
  io.restart();
  auto all_ready = [&] {
    for (auto& f : futures)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  };
  while (!all_ready()) io.run_one();
  for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
  // Each spawned fetch reaches the service as its own request.
  EXPECT_EQ(service->requests("catalog"), 8u);
}

TEST_F(ApiTest, ConcurrentRequestsOnAMultiThreadedRunTime) {
  boost::asio::thread_pool pool(4);
  {
    // The client lives in the inner block, so it is destroyed before join waits for the pool's
    // threads.
    auto api = api::TeskApi::create_for_tests(pool.get_executor(), {service->base_url()});
    ASSERT_TRUE(api.has_value());
    std::vector<std::future<std::expected<catalog::Catalog, std::string>>> futures;
    // Thirty-two fetches run on four threads; get() may block here because the pool threads drive
    // the work.
    for (int i = 0; i < 32; ++i) futures.push_back(boost::asio::co_spawn(pool, api->catalog(), boost::asio::use_future));
    for (auto& f : futures) {
      auto result = f.get();
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
  pool.join();
  EXPECT_EQ(service->requests("catalog"), 32u);
}

}  // namespace
