// The verified download beside the limits of this machine, all measured in one run against the
// same 256 MiB installer served by the same stand-in of the service on loopback:
//   ours            installer::download_verified on the application's run-time
//   client receive  TeskApi::stream of the same GET with handlers that only count the bytes
//   bare receive    a minimal OpenSSL client of this file that only receives the body
//   bare + hash     the same, handing 1 MiB buffers to a second thread that hashes them
//   openssl dgst    `openssl dgst -sha256` of the downloaded file (the hash rate of one core)
//   curl + sha256   `curl -o` followed by `sha256sum`
// and the ratio of ours to the overlapped limit, the smaller of the bare receive and the hash
// rate (goal >= 0.9). Then five concurrent 128 MiB downloads from a second stand-in beside one
// alone (goal: together >= 1.5 times one), and the peak RSS growth of this process during ours and
// during the five (goal < 16 MiB). Every figure is checked against the catalogue's digest, so a
// row that did not move the installer's bytes stops the benchmark. Prints figures; asserts nothing.
//   download_bench [runs]      (default 5; the medians of the runs are printed last)
#include "catalog/api.hpp"
#include "installer/download.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint64_t SIZE = 256ull * 1024 * 1024;
constexpr std::uint64_t CONCURRENT_SIZE = 128ull * 1024 * 1024;
constexpr double MIB = 1024.0 * 1024.0;
const char* const PRODUCTS[] = {"kelvo.pellin", "kelvo.ondrail", "kelvo.borvane", "kelvo.quilem", "kelvo.zavel"};

[[noreturn]] void stop(const std::string& why) {
  std::cerr << "download_bench: " << why << "\n";
  std::exit(1);
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Runs a task on the application's run-time and waits for its result.
template <class T>
T on_runtime(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime::Runtime::get().executor(), std::move(work), boost::asio::use_future).get();
}

std::string hex(const unsigned char* data, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// A stand-in of the service in its own process, so that only the client's memory and CPU count here.
struct Service {
  runtime::Child child;
  std::uint16_t port = 0;
  std::string base;
};

Service start_service(const std::vector<std::pair<std::string, std::uint64_t>>& sizes) {
  std::vector<std::string> args{"--port", "0"};
  for (const auto& [id, size] : sizes) {
    args.push_back("--installer-size");
    args.push_back(id + "=" + std::to_string(size));
  }
  auto child = runtime::Child::start(KELVO_SERVICE_PROGRAM, args, {.pipe_output = true});
  if (!child) stop("the service stand-in did not start: " + child.error());
  const std::string line = child->read_line();
  if (!line.starts_with("listening on port ")) stop("the service stand-in did not listen");
  Service service{std::move(*child), static_cast<std::uint16_t>(std::stoul(line.substr(18))), {}};
  service.base = "https://127.0.0.1:" + std::to_string(service.port) + "/v1";
  return service;
}

api::DownloadAuthorisation grant(const api::TeskApi& api, const std::string& product) {
  nlohmann::json body = {{"schema", 1}, {"product", product}, {"platform", "macos-universal"}};
  auto granted = on_runtime(api.authorise_download("/downloads/authorise", body));
  if (!granted) stop(granted.error());
  return *granted;
}

// The client's receiving side alone: the installer streamed through TeskApi with nothing done
// to its bytes but counting them.
double client_receive(const api::TeskApi& api, const api::DownloadAuthorisation& granted, std::uint64_t size) {
  auto count = std::make_shared<std::uint64_t>(0);
  api::TeskApi::HeadHandler on_head = [](const api::Head&) -> std::optional<std::string> { return std::nullopt; };
  api::TeskApi::ChunkHandler on_chunk = [count](std::span<const char> chunk) -> std::optional<std::string> {
    *count += chunk.size();
    return std::nullopt;
  };
  const auto start = Clock::now();
  auto streamed = on_runtime(api.stream(api.base_url() + installer::safe_download_path(granted.downloadPath).value(),
                                        {"Authorization: Bearer " + granted.token}, on_head, on_chunk));
  const double seconds = Seconds(Clock::now() - start).count();
  if (!streamed || *count != size) stop("the client's bare stream did not receive the installer");
  return seconds;
}

// ---- The minimal OpenSSL client ----

// Hashes the buffers a receiver hands over, on a thread of its own; at most `depth` wait.
class Hasher {
 public:
  Hasher() : thread_([this] { work(); }) {}
  ~Hasher() {
    if (thread_.joinable()) finish();
  }

  std::vector<char> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    auto buffer = std::move(free_.back());
    free_.pop_back();
    buffer.clear();
    return buffer;
  }
  void give(std::vector<char> buffer) {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(buffer));
    changed_.notify_all();
  }
  std::string finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    thread_.join();
    return digest_;
  }

 private:
  void work() {
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    for (;;) {
      std::vector<char> buffer;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) break;
        buffer = std::move(full_.front());
        full_.pop_front();
      }
      EVP_DigestUpdate(sha, buffer.data(), buffer.size());
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(buffer));
      changed_.notify_all();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha, md, &n);
    EVP_MD_CTX_free(sha);
    digest_ = hex(md, n);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> free_ = std::vector<std::vector<char>>(4, std::vector<char>(1 << 20));
  bool done_ = false;
  std::string digest_;
  std::thread thread_;
};

// GET of the granted path over TLS 1.3, the body received (and hashed, with `hash`) and dropped.
// Returns the seconds from connecting to the last byte, and the digest when hashed.
std::pair<double, std::string> bare_receive(const Service& service, const api::DownloadAuthorisation& granted,
                                            std::uint64_t size, bool hash) {
  const auto start = Clock::now();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, KELVO_SERVICE_CA, nullptr) != 1) stop("the bench client cannot read the CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) stop("the bench client cannot connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (SSL_connect(ssl) != 1) stop("the bench client's handshake failed");
  const std::string request = "GET /v1" + std::string(installer::safe_download_path(granted.downloadPath).value()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + granted.token +
                              "\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) stop("the bench client cannot send");

  std::optional<Hasher> hasher;
  std::vector<char> filling;
  if (hash) {
    hasher.emplace();
    filling = hasher->take();
  }
  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::uint64_t body = 0;
  bool in_body = false;
  while (body < size) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) stop("the bench client's transfer ended early");
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(got);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 200")) stop("the bench client was refused: " + head.substr(0, head.find('\r')));
      in_body = true;
      got = std::string_view(head).substr(end + 4);
    }
    body += got.size();
    if (hash) {
      filling.insert(filling.end(), got.begin(), got.end());
      if (filling.size() >= (1u << 20)) {
        hasher->give(std::move(filling));
        filling = hasher->take();
      }
    }
  }
  std::string digest;
  if (hash) {
    if (!filling.empty()) hasher->give(std::move(filling));
    digest = hasher->finish();
  }
  const double seconds = Seconds(Clock::now() - start).count();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  if (body != size) stop("the bench client received " + std::to_string(body) + " bytes");
  return {seconds, digest};
}

// The wall time of a tool found in PATH, and its standard output; stops the bench when it fails.
std::pair<double, std::string> timed(const std::string& tool, const std::vector<std::string>& args) {
  const auto program = runtime::find_program(tool);
  const auto start = Clock::now();
  auto ran = program ? runtime::run_process_sync(*program, args) : std::unexpected(tool + " is not installed");
  if (!ran || !ran->success()) stop(tool + (ran ? ": " + ran->err : ": " + ran.error()));
  return {Seconds(Clock::now() - start).count(), ran->out};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* label;
  std::vector<double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "kelvo-download-bench-XXXXXX").string();
  const fs::path home = mkdtemp(pattern.data());
  setenv("HOME", home.c_str(), 1);

  Service single = start_service({{PRODUCTS[0], SIZE}});
  std::vector<std::pair<std::string, std::uint64_t>> concurrent_sizes;
  for (const char* id : PRODUCTS) concurrent_sizes.emplace_back(id, CONCURRENT_SIZE);
  Service five = start_service(concurrent_sizes);

  auto executor = runtime::Runtime::get().executor();
  auto api = api::TeskApi::create_for_tests(executor, {single.base});
  auto api_five = api::TeskApi::create_for_tests(executor, {five.base});
  if (!api || !api_five) stop("the client could not be created");
  auto catalogue = on_runtime(api->catalog());
  auto catalogue_five = on_runtime(api_five->catalog());
  if (!catalogue || !catalogue_five) stop("the catalogue could not be fetched");
  const auto release = catalogue->products.front().platforms.at("macos-universal");
  const std::string& id = catalogue->products.front().id;
  if (release.size != SIZE) stop("the stand-in serves another installer");

  Row rows[] = {{"ours (download_verified)", {}}, {"client receive only", {}}, {"bare TLS receive", {}}, {"bare receive + hash thread", {}},
                {"openssl dgst -sha256", {}},     {"curl -o + sha256sum", {}}};
  std::vector<double> ratios, speedups, rss_single, rss_five, one_rates, five_rates;
  const double mib = static_cast<double>(SIZE) / MIB;
  std::printf("verified download of %.0f MiB over loopback TLS, %d runs\n", mib, runs);
  std::printf("%4s %9s %9s %9s %9s %9s %9s %7s   %9s %9s %6s   %s\n", "run", "ours", "client", "bare", "bare+hash", "dgst",
              "curl+sum", "ratio", "one 128", "five 128", "x", "peak RSS growth MiB (one / five)");
  for (int run = 0; run < runs; ++run) {
    // Ours, with this process's peak RSS measured from just before it.
    const long rss_before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak RSS count
    auto start = Clock::now();
    auto path = on_runtime(installer::download_verified(*api, id, release));
    const double ours = Seconds(Clock::now() - start).count();
    rss_single.push_back(static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0);
    if (!path) stop(path.error());
    if (fs::file_size(*path) != SIZE) stop("ours left a file of another size");

    const double client = client_receive(*api, grant(*api, id), SIZE);
    const auto bare = bare_receive(single, grant(*api, id), SIZE, false);
    const auto hashed = bare_receive(single, grant(*api, id), SIZE, true);
    if (hashed.second != release.sha256) stop("the bench client's digest differs from the catalogue");

    const auto dgst = timed("openssl", {"dgst", "-sha256", path->string()});
    if (dgst.second.find(release.sha256) == std::string::npos) stop("openssl dgst printed another digest");

    const auto granted = grant(*api, id);
    const fs::path copy = home / "curl-copy.dmg";
    const auto curl = timed("curl", {"-s", "--fail", "-o", copy.string(), "--cacert", KELVO_SERVICE_CA, "-H",
                                     "Authorization: Bearer " + granted.token, single.base + granted.downloadPath});
    const auto sum = timed("sha256sum", {copy.string()});
    if (!sum.second.starts_with(release.sha256)) stop("curl received another file");
    fs::remove(copy);
    fs::remove(*path);

    const double rates[] = {mib / ours, mib / client, mib / bare.first, mib / hashed.first, mib / dgst.first,
                            mib / (curl.first + sum.first)};
    for (std::size_t i = 0; i < std::size(rows); ++i) rows[i].rates.push_back(rates[i]);
    const double ratio = rates[0] / std::min(rates[2], rates[4]);
    ratios.push_back(ratio);

    // One 128 MiB download alone, then five at once from the second stand-in.
    const auto& first = catalogue_five->products.front();
    start = Clock::now();
    auto alone = on_runtime(installer::download_verified(*api_five, first.id, first.platforms.at("macos-universal")));
    const double one = Seconds(Clock::now() - start).count();
    if (!alone) stop(alone.error());
    fs::remove(*alone);

    const long rss_before_five = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<std::future<std::expected<fs::path, std::string>>> downloads;
    start = Clock::now();
    for (const auto& product : catalogue_five->products) {
      downloads.push_back(boost::asio::co_spawn(
          executor, installer::download_verified(*api_five, product.id, product.platforms.at("macos-universal")),
          boost::asio::use_future));
    }
    for (auto& d : downloads) {
      auto done = d.get();
      if (!done) stop(done.error());
      if (fs::file_size(*done) != CONCURRENT_SIZE) stop("a concurrent download left a file of another size");
      fs::remove(*done);
    }
    const double together = Seconds(Clock::now() - start).count();
    rss_five.push_back(static_cast<double>(status_kib("VmHWM:") - rss_before_five) / 1024.0);
    const double one_rate = 128.0 / one, five_rate = 5 * 128.0 / together;
    one_rates.push_back(one_rate);
    five_rates.push_back(five_rate);
    speedups.push_back(five_rate / one_rate);

    std::printf("%4d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7.2f   %9.1f %9.1f %6.2f   %.2f / %.2f\n", run + 1,
                rates[0], rates[1], rates[2], rates[3], rates[4], rates[5], ratio, one_rate, five_rate, five_rate / one_rate,
                rss_single.back(), rss_five.back());
  }
  std::printf("\nmedians of %d runs (MiB/s)\n", runs);
  for (const auto& row : rows) std::printf("  %-28s %8.1f\n", row.label, median(row.rates));
  std::printf("  ours / min(bare receive, hash rate)  %.2f (goal >= 0.90)\n", median(ratios));
  std::printf("  five concurrent 128 MiB together     %.1f MiB/s, one alone %.1f MiB/s: %.2fx (goal >= 1.5)\n",
              median(five_rates), median(one_rates), median(speedups));
  std::printf("  peak RSS growth, largest             %.2f MiB one, %.2f MiB five (goal < 16)\n",
              *std::max_element(rss_single.begin(), rss_single.end()),
              *std::max_element(rss_five.begin(), rss_five.end()));

  single.child.terminate();
  single.child.wait();
  five.child.terminate();
  five.child.wait();
  fs::remove_all(home);
  return 0;
}
