// The stand-in's HTTPS server: its routes (catalogue, grants, downloads, the update feed and archive),
// the faults tests switch on, and the catalogue and installers it serves.
#include "service.hpp"

#include "content.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace standin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;
using detail::digest_of;
using detail::ed25519_signature;
using detail::random_token;

namespace {

// Keeps letters, digits and "/ . - _" as they are and writes every other byte as %XX in upper-case
// hex, e.g. "a b?" becomes "a%20b%3F". This lets a redirect target travel inside the to= parameter
// of a redirect chain.
std::string percent_encode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A '%' needs two more characters after it to be decoded; otherwise it is copied as it is. A pair
// that is not hex makes std::stoi throw, and the session's handler then ends the connection.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The error body of every failed answer: {"error":{"code":...,"message":...}}.
std::string envelope(std::string_view code, std::string_view message) {
  nlohmann::ordered_json body = {{"error", {{"code", code}, {"message", message}}}};
  return body.dump();
}

// The catalogue fields that the Installer does not carry; price is in EUR.
struct Fixture {
  const char* id;
  const char* name;
  const char* version;
  const char* visibility;
  const char* channel;
  double price;
};

// The order matters: the constructor builds the installers in this order, and catalog() pairs
// installers[i] with FIXTURES[i].
constexpr Fixture FIXTURES[] = {
    {"kelvo.pellin", "PELLIN", "1.5.0", "public", "stable", 29.0},
    {"kelvo.ondrail", "ONDRAIL", "0.3.1", "private", "beta", 0.0},
    {"kelvo.borvane", "BORVANE", "0.3.2", "private", "beta", 0.0},
    {"kelvo.quilem", "QUILEM", "0.1.0", "private", "beta", 0.0},
    {"kelvo.zavel", "ZAVEL", "0.1.2", "private", "beta", 0.0},
};

}  // namespace

struct Service::Impl {
  Options options;
  // Served by several threads, so that concurrent downloads are not limited by one core of the
  // stand-in; each connection runs on a strand of its own.
  static constexpr int THREADS = 4;
  // The concurrency hint matches the number of threads that run this context.
  asio::io_context io{THREADS};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  // One per entry of FIXTURES, in the same order; filled in the constructor before any thread
  // starts, and never resized after.
  std::vector<Installer> installers;
  std::string update_archive;  // the bytes of the offered update's archive
  std::string update_version;
  std::string update_file;     // its file name under /v1/updates/

  // Guards faults, tokens, counts and last, which handlers on any thread read and write.
  mutable std::mutex mutex;
  // Keyed by route name ("catalog", "authorise", "download", "update-feed", "update-archive"). Set
  // through POST /_standin/... or set_fault.
  std::map<std::string, nlohmann::json> faults;
  // Granted download tokens; serve_download erases a token on its first use, so each one works
  // once.
  std::set<std::string> tokens;
  // Requests per route, plus "connections" for accepted connections.
  std::map<std::string, std::size_t> counts;
  std::map<std::string, nlohmann::json> last;

  // Returns a copy, or an empty object when the route has none, so callers read each fault with
  // value() and its default.
  nlohmann::json fault(const std::string& route) {
    std::lock_guard lock(mutex);
    auto it = faults.find(route);
    return it == faults.end() ? nlohmann::json::object() : it->second;
  }

  void count(const std::string& route) {
    std::lock_guard lock(mutex);
    ++counts[route];
  }

  // The product page drops the first six characters of the id, the "kelvo." prefix, e.g.
  // "kelvo.pellin" gives ".../products/pellin".
  nlohmann::ordered_json catalog() const {
    nlohmann::ordered_json products = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < installers.size(); ++i) {
      const auto& f = FIXTURES[i];
      const auto& in = installers[i];
      std::string page = std::string("https://kelvoaudio.com/products/") + (in.product_id.c_str() + 6);
      nlohmann::ordered_json release = {
          {"version", in.version},
          {"releaseDate", "2026-01-15"},
          {"releaseSummary", "Fixture installer of the local service."},
          {"releaseNotesUrl", page + "/releases"},
          {"filename", in.filename},
          {"contentType", "application/x-apple-diskimage"},
          {"size", in.size},
          {"sha256", in.sha256},
      };
      products.push_back({
          {"id", in.product_id},
          {"name", in.name},
          {"category", "effect"},
          {"functionalType", "Audio effect"},
          {"tagline", "A fixture product of the local service."},
          {"shortDescription", "Served by the local stand-in of the maker's service."},
          {"artworkUrl", page + "/artwork.png"},
          {"productPageUrl", page},
          {"purchaseUrl", page + "/buy"},
          {"price", {{"amount", f.price}, {"currency", "EUR"}}},
          {"visibility", f.visibility},
          {"releaseChannel", f.channel},
          {"version", in.version},
          {"releaseNotesUrl", page + "/releases"},
          {"platforms", {{"macos-universal", release}}},
      });
    }
    return {{"schema", 1}, {"products", products}};
  }

  // The update feed, signed afresh on every request.
  std::string update_feed() const {
    // Falls back to the built-in signing key when no update key is given. A key that cannot be
    // read throws, and respond turns that into a 500.
    const auto key = options.update_key.empty() ? std::filesystem::path(KELVO_UPDATE_SIGNING_KEY) : options.update_key;
    // The URL uses the port actually bound, which matters when port 0 was asked for.
    nlohmann::ordered_json feed = {
        {"version", update_version},
        {"url", "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/updates/" + update_file},
        {"size", update_archive.size()},
        {"edSignature", ed25519_signature(key, update_archive)},
    };
    return feed.dump();
  }

  // Writes the header block by hand. A null length leaves out Content-Length, for chunked and
  // bodiless answers. `extra` must hold whole header lines, each ending in CRLF.
  static std::string head(int status, std::string_view content_type, std::optional<std::uint64_t> length,
                          std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
    out += "Server: kelvo-service-standin\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    out += extra;
    out += "\r\n";
    return out;
  }

  asio::awaitable<void> send(Stream& stream, std::string_view bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  }

  // Keeps the coroutine and its connection open for an hour without sending anything; the
  // destructor's io.stop() abandons it earlier.
  asio::awaitable<void> stall_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Answers one body, with the route's status, stall and redirect faults applied. Returns whether
  // the connection may serve another request.
  asio::awaitable<bool> answer(Stream& stream, int status, std::string body, nlohmann::json f = nlohmann::json::object(),
                               std::string content_type = "application/json") {
    // A "location" fault adds a Location header to whatever status is sent.
    const std::string extra =
        f.contains("location") ? "Location: " + f["location"].get<std::string>() + "\r\n" : std::string();
    // bodyBytes wins over every other body and over stall.
    if (f.contains("bodyBytes")) co_return co_await answer_blank(stream, status, f, content_type, extra);
    if (f.value("stall", false)) {
      // The header announces the full length but only half is sent, e.g. 5 bytes of a 10-byte
      // body, and then the connection stalls.
      std::string first = head(status, content_type, body.size(), extra) + body.substr(0, body.size() / 2);
      co_await send(stream, first);
      co_await stall_forever();
      co_return false;
    }
    // A 204 or 304 gets no Content-Type, no length and no body.
    bool bodiless = status == 204 || status == 304;
    std::string whole =
        bodiless ? head(status, "", std::nullopt, extra) : head(status, content_type, body.size(), extra) + body;
    co_await send(stream, whole);
    co_return true;
  }

  // An answer of `bodyBytes` bytes of white space, made and sent piece by piece (so even a huge one
  // costs the stand-in no memory), announced by its length or, with `chunked`, sent chunked.
  asio::awaitable<bool> answer_blank(Stream& stream, int status, const nlohmann::json& f,
                                     const std::string& content_type, const std::string& extra) {
    const auto total = f["bodyBytes"].get<std::uint64_t>();
    const bool chunked = f.value("chunked", false);
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    const std::string first = chunked
                                  ? head(status, content_type, std::nullopt, extra + "Transfer-Encoding: chunked\r\n")
                                  : head(status, content_type, total, extra);
    co_await send(stream, first);
    const std::string piece(256 * 1024, ' ');
    // Sends 256 KiB pieces from one reused buffer, e.g. bodyBytes 600000 goes out as 262144,
    // 262144 and 75712 bytes.
    for (std::uint64_t sent = 0; sent < total;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
      if (chunked) {
        char size_line[32];
        // A chunk's size line is its length in hex.
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        co_await send(stream, std::string_view(size_line, static_cast<std::size_t>(len)));
      }
      co_await send(stream, std::string_view(piece).substr(0, n));
      if (chunked) co_await send(stream, "\r\n");
      sent += n;
    }
    // The zero-length chunk ends a chunked body.
    if (chunked) co_await send(stream, "0\r\n\r\n");
    co_return true;
  }

  asio::awaitable<bool> redirect(Stream& stream, int remaining, const std::string& target, int status) {
    // With one redirect left, it points straight at the target and adds redirected=1, so respond
    // neither counts that request again nor redirects it again. Otherwise it points at the next
    // link of the chain. E.g. redirects 3 on /v1/catalog sends
    // /v1/_redirect/2?status=307&to=/v1/catalog, then /v1/_redirect/1?..., then
    // /v1/catalog?redirected=1.
    std::string location = remaining <= 1 ? target + (target.find('?') == std::string::npos ? "?" : "&") + "redirected=1"
                                          : "/v1/_redirect/" + std::to_string(remaining - 1) +
                                                "?status=" + std::to_string(status) + "&to=" + percent_encode(target);
    // A redirect carries Content-Length 0 and no body.
    std::string whole = head(status, "", 0, "Location: " + location + "\r\n");
    co_await send(stream, whole);
    co_return true;
  }

  asio::awaitable<bool> serve_download(Stream& stream, const http::request<http::string_body>& req,
                                       std::string_view path, const nlohmann::json& f) {
    // Only a header starting "Bearer " is tried. The token is spent here, before the path is
    // checked, so a valid token sent to a wrong path is used up all the same.
    auto auth = req[http::field::authorization];
    bool granted = false;
    if (auth.starts_with("Bearer ")) {
      std::lock_guard lock(mutex);
      granted = tokens.erase(std::string(auth.substr(7))) == 1;
    }
    if (!granted) {
      co_return co_await answer(stream, 401, envelope("unauthorised", "The download token is invalid."));
    }
    const Installer* found = nullptr;
    // The path must match /v1/downloads/<id>/<filename> exactly.
    for (const auto& in : installers) {
      if (path == "/v1/downloads/" + in.product_id + "/" + in.filename) found = &in;
    }
    if (!found) co_return co_await answer(stream, 404, envelope("not_found", "No such installer."));

    // Positive extraBytes pads past the installer with 'X'; negative extraBytes shortens the body
    // through unsigned wrap-around, e.g. size 100 with -10 gives total 90.
    auto extra = f.value("extraBytes", std::int64_t{0});
    std::uint64_t total = found->size + static_cast<std::uint64_t>(extra);
    bool chunked = f.value("chunked", false);
    bool corrupt = f.value("corrupt", false);
    bool stall = f.value("stall", false);
    bool reset = f.value("reset", false);
    // A slow but steady line: the body in pieces every 100 ms, spread over this many milliseconds.
    const auto slow_ms = f.value("slowMs", std::int64_t{0});
    // slowMs 1000 gives 11 pieces. For a total of 110 that is 10 bytes a piece, with a 100 ms
    // pause before every piece but the first: ten pauses, about 1 s.
    const std::uint64_t pieces = slow_ms > 0 ? static_cast<std::uint64_t>(slow_ms / 100) + 1 : 0;
    std::string first = chunked ? head(200, "application/x-apple-diskimage", std::nullopt, "Transfer-Encoding: chunked\r\n")
                                : head(200, "application/x-apple-diskimage", total);
    co_await send(stream, first);
    std::vector<char> buffer(256 * 1024);
    for (std::uint64_t offset = 0; offset < total;) {
      if (stall && offset >= total / 2) {
        co_await stall_forever();
        co_return false;
      }
      if (reset && offset >= total / 2) {
        // Closed with a linger time of 0: the peer gets a reset, not the end of the stream.
        auto& socket = beast::get_lowest_layer(stream);
        // A linger time of zero turns the close into a TCP reset.
        socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
        co_return false;
      }
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - offset));
      if (stall || reset) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, total / 2)));
      if (pieces > 0) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, total / pieces)));
        if (offset > 0) {
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      // Bytes past the installer's size (extraBytes) are filled with 'X'.
      auto real = static_cast<std::size_t>(offset < found->size ? std::min<std::uint64_t>(n, found->size - offset) : 0);
      found->fill(offset, buffer.data(), real);
      std::memset(buffer.data() + real, 'X', n - real);
      std::uint64_t middle = found->size / 2;
      // Flips the installer's middle byte once, in whichever piece holds it, e.g. size 1000 flips
      // byte 500 by XOR 0x5a; nothing is flipped if the total ends before it.
      if (corrupt && middle >= offset && middle < offset + n) buffer[middle - offset] ^= 0x5a;
      if (chunked) {
        char size_line[32];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        co_await send(stream, std::string_view(size_line, static_cast<std::size_t>(len)));
      }
      co_await send(stream, std::string_view(buffer.data(), n));
      if (chunked) co_await send(stream, "\r\n");
      offset += n;
    }
    if (chunked) co_await send(stream, "0\r\n\r\n");
    co_return true;
  }

  asio::awaitable<bool> serve_update_archive(Stream& stream, std::string_view path, const nlohmann::json& f) {
    // Only the exact archive file name is served; any other name under /v1/updates/ gets a 404.
    if (path != "/v1/updates/" + update_file) co_return co_await answer(stream, 404, envelope("not_found", "No such update."));
    std::string body = update_archive;
    // Corruption hits the middle of the real archive, before any bytes are trimmed or added.
    if (f.value("corrupt", false) && !body.empty()) body[body.size() / 2] ^= 0x5a;
    auto extra = f.value("extraBytes", std::int64_t{0});
    // Negative extraBytes trims from the end, but never past empty; positive extraBytes appends
    // 'X'.
    if (extra < 0) body.resize(body.size() - std::min<std::size_t>(body.size(), static_cast<std::size_t>(-extra)));
    if (extra > 0) body.append(static_cast<std::size_t>(extra), 'X');
    if (f.value("truncate", false)) {
      // Announces the full length, sends half, and returns false so the session closes the
      // connection.
      co_await send(stream, head(200, "application/gzip", body.size()) + body.substr(0, body.size() / 2));
      co_return false;
    }
    // Passing the fault on lets stall, bodyBytes and location apply to the archive too.
    co_return co_await answer(stream, 200, body, f, "application/gzip");
  }

  asio::awaitable<bool> serve_authorise(Stream& stream, const http::request<http::string_body>& req,
                                        const nlohmann::json& f) {
    // Parsing with exceptions off yields a discarded value that is not an object, so a body that
    // does not parse gets the same 400.
    auto request = nlohmann::json::parse(req.body(), nullptr, false);
    if (!request.is_object() || request.value("schema", 0) != 1 ||
        request.value("platform", "") != "macos-universal" || !request.contains("product")) {
      co_return co_await answer(stream, 400, envelope("bad_request", "The request is invalid."));
    }
    const Installer* found = nullptr;
    for (const auto& in : installers) {
      if (request["product"] == in.product_id) found = &in;
    }
    if (!found) co_return co_await answer(stream, 404, envelope("product_not_found", "No such product."));
    // The token is registered before the answer leaves; a downloadPath fault replaces only the
    // path in the grant, not the token.
    std::string token = random_token();
    {
      std::lock_guard lock(mutex);
      tokens.insert(token);
    }
    nlohmann::ordered_json grant = {
        {"token", token},
        {"downloadPath", f.contains("downloadPath") ? f["downloadPath"].get<std::string>()
                                                    : "/downloads/" + found->product_id + "/" + found->filename},
        {"expiresIn", 300},
    };
    std::string body = grant.dump();
    co_return co_await answer(stream, 200, body, f);
  }

  // /_standin/reset clears only the faults, and keeps counts, last requests and tokens. Any other
  // /_standin/ path stores the whole body, "route" key included, as that route's fault. Both
  // answer 204.
  asio::awaitable<bool> control(Stream& stream, const http::request<http::string_body>& req, std::string_view path) {
    if (path == "/_standin/reset") {
      std::lock_guard lock(mutex);
      faults.clear();
    } else {
      auto f = nlohmann::json::parse(req.body(), nullptr, false);
      if (!f.is_object() || !f.contains("route")) {
        co_return co_await answer(stream, 400, envelope("bad_request", "A fault needs a route."));
      }
      std::lock_guard lock(mutex);
      faults[f["route"].get<std::string>()] = f;
    }
    co_return co_await answer(stream, 204, "");
  }

  // Order: redirect-chain paths, control paths, route choice, recording, hold, redirect fault,
  // status fault, and then the route's own handler.
  asio::awaitable<bool> respond(Stream& stream, const http::request<http::string_body>& req) {
    std::string target(req.target());
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // Looks for redirected=1 anywhere in the query; such a request ends a chain and is not
    // counted, recorded or redirected again.
    bool redirected = query.find("redirected=1") != std::string::npos;

    if (path.starts_with("/v1/_redirect/")) {
      // 14 is the length of "/v1/_redirect/"; a number that does not parse makes std::stoi throw,
      // which ends the session.
      int remaining = std::stoi(path.substr(14));
      auto to = query.find("to=");
      std::string target_of_chain = percent_decode(to == std::string::npos ? "" : query.substr(to + 3));
      // status must be the first query parameter; without it the chain uses 307.
      int status = query.starts_with("status=") ? std::atoi(query.c_str() + 7) : 307;
      co_return co_await redirect(stream, remaining, target_of_chain, status);
    }
    // Control paths need POST; a GET there falls through to the 404 below.
    if (req.method() == http::verb::post && path.starts_with("/_standin/")) co_return co_await control(stream, req, path);

    std::string route;
    // Exact paths are tested before the prefixes that contain them: the POST to
    // /v1/downloads/authorise and /v1/updates/feed come before the /v1/downloads/ and /v1/updates/
    // prefixes.
    if (req.method() == http::verb::get && path == "/v1/catalog") route = "catalog";
    else if (req.method() == http::verb::post && path == "/v1/downloads/authorise") route = "authorise";
    else if (req.method() == http::verb::get && path.starts_with("/v1/downloads/")) route = "download";
    else if (req.method() == http::verb::get && path == "/v1/updates/feed") route = "update-feed";
    else if (req.method() == http::verb::get && path.starts_with("/v1/updates/")) route = "update-archive";
    else co_return co_await answer(stream, 404, envelope("not_found", "No such endpoint."));

    // last keeps only the newest request of each route.
    if (!redirected) {
      count(route);
      std::lock_guard lock(mutex);
      last[route] = {{"userAgent", std::string(req[http::field::user_agent])},
                     {"contentType", std::string(req[http::field::content_type])},
                     {"authorization", std::string(req[http::field::authorization])},
                     {"cookie", std::string(req[http::field::cookie])},
                     {"body", req.body()}};
    }
    auto f = fault(route);
    // A "hold" fault parks the request, checking every 20 ms, until the fault is replaced or
    // cleared; this lets tests keep a request in flight.
    while (f.value("hold", false)) {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await wait.async_wait(asio::use_awaitable);
      f = fault(route);
    }
    // A redirect fault comes before a status fault; the chain's last request skips it, so the
    // status fault then applies to that one.
    if (!redirected && f.value("redirects", 0) > 0) co_return co_await redirect(stream, f["redirects"].get<int>(), target, f.value("redirectStatus", 307));
    // A status fault replaces the route's whole answer with its own body and content type.
    if (f.contains("status")) {
      std::string body = f.value("body", std::string());
      std::string type = f.value("contentType", std::string("application/json"));
      co_return co_await answer(stream, f["status"].get<int>(), body, f, type);
    }
    if (route == "catalog") {
      std::string body = f.contains("body") ? f["body"].get<std::string>() : catalog().dump();
      co_return co_await answer(stream, 200, body, f);
    }
    if (route == "update-feed") {
      std::string body;
      int status = 200;
      // Signing can throw when the key cannot be read; that is answered as a 500 envelope instead
      // of ending the connection.
      try {
        body = f.contains("body") ? f["body"].get<std::string>() : update_feed();
      } catch (const std::exception& e) {
        status = 500;
        body = envelope("internal", e.what());
      }
      co_return co_await answer(stream, status, body, f);
    }
    if (route == "update-archive") co_return co_await serve_update_archive(stream, path, f);
    if (route == "authorise") co_return co_await serve_authorise(stream, req, f);
    // The only route left here is "download".
    co_return co_await serve_download(stream, req, path, f);
  }

  // After the TLS handshake, requests are read in turn through one buffer, so bytes of a following
  // request that arrived early are kept. The loop ends when an answer returns false or the client
  // does not ask for keep-alive.
  asio::awaitable<void> session(tcp::socket socket) {
    try {
      // Answers leave at once: with Nagle's algorithm a small answer written in two pieces waits
      // for the client's delayed acknowledgement (about 40 ms) before its second piece.
      socket.set_option(tcp::no_delay(true));
      Stream stream(std::move(socket), tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        if (!co_await respond(stream, req) || !req.keep_alive()) break;
      }
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both);
    } catch (const std::exception& e) {
      // Errors from dropped or broken connections are printed only when KELVO_SERVICE_DEBUG is
      // set.
      if (std::getenv("KELVO_SERVICE_DEBUG")) std::fprintf(stderr, "kelvo-service: %s\n", e.what());
      // A connection that fails or that the client drops ends quietly.
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // operation_aborted ends the loop; any other accept error is skipped and accepting goes on.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++counts["connections"];
      }
      // Each session gets a strand of its own, so sessions run in parallel across the threads.
      asio::co_spawn(asio::make_strand(io), session(std::move(socket)), asio::detached);
    }
  }
};

// The installers and update fields are complete before the threads start, so handlers read them
// without the mutex. A certificate or key file that cannot be loaded makes the constructor throw.
Service::Service(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  auto& tls = impl_->tls;
  tls.use_certificate_chain_file(impl_->options.certificate.string());
  tls.use_private_key_file(impl_->options.key.string(), ssl::context::pem);

  // Seeds run from 1 and default sizes grow by 4099, starting at 98311 (96 KiB + 7), so every
  // synthetic installer differs. --installer-size replaces the size for one id.
  std::uint64_t seed = 1;
  std::uint64_t small = 96 * 1024 + 7;
  for (const auto& f : FIXTURES) {
    Installer in;
    in.product_id = f.id;
    in.name = f.name;
    in.version = f.version;
    // E.g. "PELLIN-1.5.0.dmg".
    in.filename = std::string(f.name) + "-" + f.version + ".dmg";
    auto sized = impl_->options.sizes.find(f.id);
    in.size = sized != impl_->options.sizes.end() ? sized->second : small;
    in.seed = seed++;
    // The digest streams through fill(), so even a huge synthetic size needs only a 1 MiB buffer.
    in.sha256 = digest_of(in);
    impl_->installers.push_back(std::move(in));
    small += 4099;
  }

  impl_->update_version = KELVO_PROJECT_VERSION;
  // A version override counts only together with an archive file.
  if (!impl_->options.update_archive.empty()) {
    std::ifstream in(impl_->options.update_archive, std::ios::binary);
    if (in) impl_->update_archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) throw std::runtime_error("cannot read " + impl_->options.update_archive.string());
    if (!impl_->options.update_version.empty()) impl_->update_version = impl_->options.update_version;
  }
  // E.g. "Kelvo-Tesk-<version>.tar.gz", the name under /v1/updates/ that the feed links to.
  impl_->update_file = "Kelvo-Tesk-" + impl_->update_version + ".tar.gz";
  // Runs after the synthetic installers exist, because it only replaces the ones listed.
  if (!impl_->options.images.empty()) load_images();

  // Loopback only; port 0 lets the system choose, and port() reports the chosen port.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  // Four threads run the context until the destructor stops it.
  for (int i = 0; i < Impl::THREADS; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Entries whose productId matches no fixture are skipped. Each matched installer takes the file's
// bytes, size, version and name. A file that cannot be opened, or whose size or SHA-256 differs
// from images.json, throws.
void Service::load_images() {
  const auto folder = impl_->options.images;
  std::ifstream in(folder / "images.json");
  auto list = nlohmann::json::parse(in, nullptr, false);
  if (!list.is_object() || !list["images"].is_array())
    throw std::runtime_error("cannot read " + (folder / "images.json").string());
  for (const auto& entry : list["images"]) {
    auto installer = std::find_if(impl_->installers.begin(), impl_->installers.end(),
                                  [&](const Installer& known) { return known.product_id == entry.value("productId", ""); });
    if (installer == impl_->installers.end()) continue;
    const std::string filename = entry.value("filename", "");
    std::ifstream file(folder / filename, std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + (folder / filename).string());
    installer->version = entry.value("version", "");
    installer->filename = filename;
    installer->size = bytes->size();
    installer->image = std::move(bytes);
    installer->sha256 = digest_of(*installer);
    if (installer->size != entry.value("size", std::uint64_t{0}) || installer->sha256 != entry.value("sha256", ""))
      throw std::runtime_error((folder / filename).string() + " does not match images.json");
  }
}

// Stopping the context abandons open sessions, stalls and holds; joining then waits for all four
// threads.
Service::~Service() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t Service::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Service::base_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/v1"; }

// Writes the same map that POST /_standin/... writes; it replaces any earlier fault of that route.
void Service::set_fault(const std::string& route, nlohmann::json fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[route] = std::move(fault);
}

void Service::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// 0 for a route never requested; "connections" counts accepted connections.
std::size_t Service::requests(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(route);
  return it == impl_->counts.end() ? 0 : it->second;
}

// A null JSON value when the route has no recorded request.
nlohmann::json Service::last_request(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->last.find(route);
  return it == impl_->last.end() ? nlohmann::json() : it->second;
}

nlohmann::ordered_json Service::catalog() const { return impl_->catalog(); }

const std::vector<Installer>& Service::installers() const { return impl_->installers; }

// Linear search by id; the pointer stays valid as long as the Service does, since the vector is
// never resized after construction.
const Installer* Service::installer(const std::string& product_id) const {
  for (const auto& in : impl_->installers) {
    if (in.product_id == product_id) return &in;
  }
  return nullptr;
}

}  // namespace standin
