// The feed and the archive over HTTPS (libcurl, the compiled-in root certificates), and the
// archive's verification (its size and its Ed25519 signature, OpenSSL).
#include "host/update/update.hpp"

#include "host/net/https.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace update {

namespace {

// A feed is a short JSON text; a body past these 64 KiB is refused as invalid rather than read to
// its end.
constexpr std::size_t FEED_LIMIT = 64 * 1024;

// One GET; every chunk of the body goes to `sink`, which answers false to stop the transfer.
struct Get {
  std::function<bool(const char*, std::size_t)> sink;
  char error[CURL_ERROR_SIZE] = {};

  // libcurl's write callback, handed `size * count` bytes at `data`. Answering any other count
  // makes libcurl abort the transfer with a write error, which is how a false from `sink` stops
  // it.
  static std::size_t chunk(char* data, std::size_t size, std::size_t count, void* self) {
    auto* get = static_cast<Get*>(self);
    return get->sink(data, size * count) ? size * count : 0;
  }

  // Empty on success, else why it failed.
  std::string run(const std::string& url, long whole_timeout_ms) {
    // The handle is cleaned up on every return below, failed or not.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return "the transfer cannot be set up";
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Connecting may take 10 s. A `whole_timeout_ms` of 0 or less sets no overall limit, leaving
    // the stall rule below as the only bound on a slow body.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    if (whole_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole_timeout_ms);
    // A large archive may take long; a transfer that moves nothing for 30 s has failed.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    api::use_service_https(e);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Get::chunk);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    const CURLcode rc = curl_easy_perform(e);
    // libcurl's own detail in `error` is preferred; when it wrote none, the generic text for the
    // code is used.
    if (rc != CURLE_OK) return error[0] ? error : curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Any final status other than 200 fails the transfer, even when a body arrived and was handed
    // to `sink`.
    if (status != 200) return "the server answered " + std::to_string(status);
    return {};
  }
};

// Ed25519 in OpenSSL takes no digest and verifies in one shot over the whole message, so the
// caller maps the entire archive rather than feeding it in pieces. The key is the raw 32 bytes.
bool verify(const unsigned char* data, std::size_t size, const Signature& signature, const PublicKey& key) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, size) == 1;
}

std::expected<UniqueFd, std::string> temporary_file() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // Unnamed from the start, so no file is left behind whatever happens to the process.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "kelvo-update-XXXXXX").string();
    fd = mkostemp(name.data(), O_CLOEXEC);
    // The name is removed at once, so only the descriptor refers to the file.
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return std::unexpected(std::string("no temporary file: ") + std::strerror(errno));
  return UniqueFd(fd);
}

}  // namespace

std::expected<Feed, std::string> fetch_feed(const std::string& url) {
  std::string body;
  bool too_large = false;
  Get get;
  get.sink = [&](const char* data, std::size_t n) {
    // The test comes before the append, so `body` never exceeds FEED_LIMIT: with 60 KiB held, a 5
    // KiB chunk gives 65 KiB, which is over 64 KiB, so nothing is appended and the transfer stops.
    too_large = body.size() + n > FEED_LIMIT;
    if (!too_large) body.append(data, n);
    return !too_large;
  };
  if (auto failure = get.run(url, 30000); !failure.empty()) {
    // An oversized body stops the transfer through the sink, so libcurl's write error is reported
    // as an invalid feed, not as a read failure.
    return std::unexpected(too_large ? "The update feed is not valid." : "The update feed could not be read: " + failure);
  }
  return parse_feed(body);
}

std::expected<UniqueFd, std::string> download_verified(const Feed& feed, const PublicKey& key) {
  auto file = temporary_file();
  if (!file) return std::unexpected("The update could not be downloaded: " + file.error());
  std::uint64_t received = 0;
  bool too_long = false;
  bool write_failed = false;
  Get get;
  get.sink = [&](const char* data, std::size_t n) {
    // No byte past the size the feed announced is written; the first chunk that would cross it
    // stops the transfer.
    if (received + n > feed.size) {
      too_long = true;
      return false;
    }
    // write may take only part of the chunk, so it is repeated until all is written; EINTR is
    // retried, and 0 or another error ends the transfer.
    for (std::size_t done = 0; done < n;) {
      ssize_t w = write(file->get(), data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    received += n;
    return true;
  };
  const auto failure = get.run(feed.url, ARCHIVE_DEADLINE_SECONDS * 1000);
  // The sink's own reasons are checked before libcurl's message, since each of them also ends the
  // transfer with a write error.
  if (too_long) return std::unexpected(std::string("The update archive has the wrong size."));
  if (write_failed) return std::unexpected(std::string("The update could not be downloaded: the disk refused it."));
  if (!failure.empty()) return std::unexpected("The update could not be downloaded: " + failure);
  // A body shorter than announced fails too, even after status 200.
  if (received != feed.size) return std::unexpected(std::string("The update archive has the wrong size."));

  const auto invalid = std::unexpected(std::string("The update archive's signature is not valid."));
  // mmap refuses a zero length, so an empty archive is refused as unsigned before any mapping.
  if (feed.size == 0) return invalid;
  void* map = mmap(nullptr, feed.size, PROT_READ, MAP_PRIVATE, file->get(), 0);
  if (map == MAP_FAILED) return std::unexpected(std::string("The update could not be verified: ") + std::strerror(errno));
  const bool valid = verify(static_cast<const unsigned char*>(map), feed.size, feed.signature, key);
  munmap(map, feed.size);
  if (!valid) return invalid;
  // The descriptor is returned with its offset at the end of the archive, where the writes left
  // it; the mapping does not move it.
  return std::move(*file);
}

}  // namespace update
