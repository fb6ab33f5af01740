// Downloads and verifies a 256 MiB installer from the local stand-in of the service on loopback,
// and prints its throughput beside (a) `openssl dgst -sha256` of the same file and (b) `curl -o`
// followed by `sha256sum`, with this process's peak RSS growth during the download.
// Goals: at least 0.8 of (a), faster than (b), RSS growth under 16 MiB. Row (c), the bare transfer
// with curl to /dev/null, shows how much of the time the TLS transfer itself takes.
#include "catalog/api.hpp"
#include "installer/download.hpp"
#include "runtime/process.hpp"
#include "run_task.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint64_t SIZE = 256ull * 1024 * 1024;
constexpr double MIB = 1024.0 * 1024.0;

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The wall time of running a tool found in PATH (its output read and dropped); ends the benchmark
// when the tool fails.
double timed(const std::string& tool, const std::vector<std::string>& args) {
  const auto program = runtime::find_program(tool);
  auto start = std::chrono::steady_clock::now();
  auto ran = program ? runtime::run_process_sync(*program, args) : std::unexpected(tool + " is not installed");
  if (!ran || !ran->success()) {
    std::cerr << "failed: " << tool << (ran ? ": " + ran->err : ": " + ran.error()) << "\n";
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-download-bench-XXXXXX").string();
  fs::path home = mkdtemp(pattern.data());
  setenv("HOME", home.c_str(), 1);

  // The stand-in runs as its own process, so that only the client's memory is measured here.
  auto service = runtime::Child::start(
      KELVO_SERVICE_PROGRAM, {"--port", "0", "--installer-size", "kelvo.pellin=" + std::to_string(SIZE)},
      {.pipe_output = true});
  if (!service) return 1;
  const std::string line = service->read_line();
  if (!line.starts_with("listening on port ")) return 1;
  const std::string base = "https://127.0.0.1:" + line.substr(18) + "/v1";

  {
    boost::asio::io_context io;
    auto api = api::TeskApi::create_for_tests(io.get_executor(), {base});
    auto catalogue = bench::run(io, api->catalog());
    if (!catalogue) {
      std::cerr << catalogue.error() << "\n";
      return 1;
    }
    auto release = catalogue->products.front().platforms.at("macos-universal");
    auto id = catalogue->products.front().id;

    const long rss_before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak RSS count
    auto start = std::chrono::steady_clock::now();
    auto path = bench::run(io, installer::download_verified(*api, id, release));
    const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    if (!path) {
      std::cerr << path.error() << "\n";
      return 1;
    }

    const double openssl = timed("openssl", {"dgst", "-sha256", path->string()});

    nlohmann::json body = {{"schema", 1}, {"product", id}, {"platform", "macos-universal"}};
    auto grant = bench::run(io, api->authorise_download("/downloads/authorise", body));
    if (!grant) return 1;
    const fs::path copy = home / "curl-copy.dmg";
    const double curl = timed("curl", {"-s", "--fail", "-o", copy.string(), "--cacert", KELVO_SERVICE_CA, "-H",
                                       "Authorization: Bearer " + grant->token, base + grant->downloadPath}) +
                        timed("sha256sum", {copy.string()});

    // The transfer alone, for context: TLS over loopback without hashing or writing.
    auto again = bench::run(io, api->authorise_download("/downloads/authorise", body));
    if (!again) return 1;
    const double transfer = timed("curl", {"-s", "--fail", "-o", "/dev/null", "--cacert", KELVO_SERVICE_CA, "-H",
                                           "Authorization: Bearer " + again->token, base + again->downloadPath});

    const double mib = static_cast<double>(SIZE) / MIB;
    std::printf("verified download of %.0f MiB over TLS on loopback\n", mib);
    std::printf("  download_verified         %7.3f s  %8.1f MiB/s\n", ours, mib / ours);
    std::printf("  (a) openssl dgst -sha256  %7.3f s  %8.1f MiB/s  ratio %.2f (goal >= 0.80)\n", openssl, mib / openssl,
                openssl / ours);
    std::printf("  (b) curl -o + sha256sum   %7.3f s  %8.1f MiB/s  %s\n", curl, mib / curl,
                curl > ours ? "slower than ours (goal met)" : "faster than ours (goal missed)");
    std::printf("  (c) curl -o /dev/null     %7.3f s  %8.1f MiB/s  (the TLS transfer alone)\n", transfer, mib / transfer);
    std::printf("  peak RSS growth           %7.2f MiB (goal < 16)\n", static_cast<double>(peak - rss_before) / 1024.0);
  }
  service->terminate();
  service->wait();
  fs::remove_all(home);
  return 0;
}
