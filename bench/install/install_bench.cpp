// Installs a 256 MiB product through the install service (the real helper, started on demand by
// the launchd stand-in) from the local stand-in of the maker's service on loopback, from the call of
// "install_product" to its "completed" event, several times, and prints the median beside its step
// floor measured in the same run on the same bytes: the verified download (`installer::
// download_verified`) plus standard tools doing the install's steps (bsdtar extracts the image, cp
// copies the package, one SHA-256 pass by openssl (coreutils' sha256sum, shown beside it, does not
// use the processor's SHA instructions), bsdtar streams both payloads out of the package and
// extracts them, rm removes the extracted image). It also prints the older floor (download plus
// `cp -a` of the bundles), each stage of ours, and the peak resident size of every process of the
// pipeline: this program in the application's place, the helper, and each stand-in tool, which a
// small probe (tool_probe.cpp) starts and waits for in the tool's place.
//
// Run by hand from a Release build:  build/release/bench/install/install_bench [RUNS]   (5 runs by default)
//
// Everything lives in one temporary host root: the bench builds the product's signed package and
// disk image there at run time, serves it with the service stand-in, lays out an application bundle
// with a signed copy of this program and the helper, and runs the measurement from that copy (the
// helper admits only a caller signed as the application).
#include "catalog/api.hpp"
#include "catalog/installed.hpp"
#include "catalog/product_list.hpp"
#include "diskimage.hpp"
#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "installer/download.hpp"
#include "installer/events.hpp"
#include "installer/process_hooks.hpp"
#include "installer/install.hpp"
#include "installer/install_service.hpp"
#include "run_task.hpp"
#include "temporary_mac.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint64_t SIZE = 256ull * 1024 * 1024;
constexpr double MIB = 1024.0 * 1024.0;
constexpr const char* PRODUCT = "kelvo.pellin";
constexpr const char* BUNDLE = "Pellin";
constexpr const char* DAEMON = "com.kelvoaudio.tesk.installer";
constexpr const char* MEASURE = "--measure";

using bench::eventually;
using bench::fail;
using bench::read_file;
using bench::run;
using bench::spawn;
using bench::wait_for;
using bench::write_file;

double timed_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
  return Seconds(Clock::now() - start).count();
}

std::uint64_t tree_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

int parent(int runs) {
  const fs::path temp = bench::temporary_mac();
  const fs::path root = temp / "root";
  // The tools of the pipeline are started through the probe, which records their times and peaks.
  for (const char* tool : {"usr/bin/hdiutil", "usr/sbin/pkgutil", "usr/sbin/installer"}) {
    fs::remove(root / tool);
    fs::create_symlink(KELVO_TOOL_PROBE_EXE, root / tool);
  }
  std::cout << "building the 256 MiB product image..." << std::endl;
  const fs::path images = temp / "images";
  bench::build_image(images, PRODUCT, BUNDLE, SIZE);

  // The application bundle: a signed copy of this program in the application's place, the helper
  // and the daemon's property list.
  const fs::path program = bench::place_bundle(root / "Applications/Kelvo Tesk.app", fs::read_symlink("/proc/self/exe"));
  const auto [service, base] = bench::start_service(images);
  const pid_t launchd = spawn({KELVO_LAUNCHD_EXE});
  const int status = run({program.string(), MEASURE, base, images.string(), std::to_string(runs)});

  for (pid_t pid : {launchd, service}) {
    kill(pid, SIGTERM);
    wait_for(pid);
  }
  fs::remove_all(temp);
  return status;
}

// ---- the signed copy: the measurement ----

struct Events {
  std::mutex mutex;
  std::vector<installer::OperationEvent> seen;
  std::map<std::string, Clock::time_point> first;  // when each phase was first reported
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (low-high)" of a list of seconds.
std::string spread(const std::vector<double>& values) {
  char text[96];
  std::snprintf(text, sizeof text, "%7.3f s (%.3f-%.3f)", median(values), *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

// One start of a tool, as the probe recorded it.
struct ToolRun {
  std::string tool, verb;
  double start = 0, end = 0;  // CLOCK_MONOTONIC seconds, the clock of steady_clock
  double peak_mib = 0;
};

std::vector<ToolRun> tool_runs(const fs::path& log) {
  std::vector<ToolRun> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ToolRun r;
    long long start = 0, end = 0, kib = 0;
    if (fields >> r.tool >> r.verb >> start >> end >> kib)
      runs.push_back({r.tool, r.verb, static_cast<double>(start) / 1e9, static_cast<double>(end) / 1e9,
                      static_cast<double>(kib) / 1024.0});
  }
  return runs;
}

// The peak resident size (VmHWM) of the running helper, 0 when none runs: the helper of this host
// root, which launchd runs from a sealed copy of its program.
double helper_peak_mib(const fs::path& helper) {
  double peak = 0;
  const std::string copy = "/memfd:" + helper.filename().string() + " (deleted)";
  const std::string own_root = std::string("KELVO_HOST_ROOT=") + std::getenv("KELVO_HOST_ROOT");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || (exe != helper && exe != copy)) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    bool ours = false;
    for (std::string variable; std::getline(environ_file, variable, '\0');) ours = ours || variable == own_root;
    if (!ours) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) peak = std::max(peak, std::strtod(line.c_str() + 6, nullptr) / 1024.0);
  }
  return peak;
}

int measure(const std::string& base, const fs::path& images, int runs) {
  const fs::path root = std::getenv("KELVO_HOST_ROOT");
  const fs::path plugins = root / "Library/Audio/Plug-Ins";
  const fs::path tools_log = root / "private/tmp/kelvo-bench-tools.log";
  const fs::path helper = fs::canonical(fs::read_symlink("/proc/self/exe").parent_path() /
                                        "../Resources/KelvoTeskInstallerHelper");

  // The install service, enabled as a person does it: registered by the application, approved in
  // Login Items, served by the launchd stand-in.
  auto enabled = installer::enable_install_service();
  if (!enabled) fail(enabled.error());
  if (run({KELVO_LOGIN_ITEMS_EXE, "approve", std::string(DAEMON) + ".plist"}) != 0) fail("approval failed");
  if (!eventually([&] { return fs::exists(root / "private/var/run/xpc" / DAEMON); }, std::chrono::seconds(60)))
    fail("the launchd stand-in does not serve the install service");
  if (installer::install_service_status() != InstallServiceStatus::Enabled)
    fail("the install service is not enabled");

  Events events;
  app::wire_process_hooks({.emit = [&](std::string_view name, std::string_view payload) {
    if (name != installer::OPERATION_EVENT) return;
    auto event = nlohmann::json::parse(payload, nullptr, false);
    std::lock_guard lock(events.mutex);
    events.seen.push_back({event.value("productId", ""), event.value("phase", ""), event.value("progress", 0.0),
                           event.value("message", "")});
    events.first.try_emplace(events.seen.back().phase, Clock::now());
  }, .reinitialise_updater = {}});

  boost::asio::io_context io;
  auto api = api::TeskApi::create_for_tests(io.get_executor(), {base});
  if (!api) fail(api.error());
  // As the application's product refresh does: the service's catalogue, cached for the operations.
  auto catalogue = bench::run(io, app::current_catalog(*api));
  if (!catalogue) fail(catalogue.error());
  std::optional<catalog::PlatformRelease> release;
  for (const auto& product : catalogue->products)
    if (product.id == PRODUCT) release = product.platforms.at("macos-universal");
  // The download is checked against this digest: the served file is the image built above.
  const auto served = nlohmann::json::parse(read_file(images / "images.json"))["images"][0];
  if (!release || release->size != served["size"].get<std::uint64_t>() || release->sha256 != served["sha256"])
    fail("the service stand-in does not serve the bench's image");
  const fs::path image = images / served["filename"].get<std::string>();

  const fs::path au = plugins / "Components" / (std::string(BUNDLE) + ".component");
  const fs::path vst3 = plugins / "VST3" / (std::string(BUNDLE) + ".vst3");
  const fs::path scratch = root / "private/tmp/bench-floor";
  std::map<std::string, std::vector<double>> times;  // per figure, one entry per run
  std::map<std::string, double> peaks;               // per process, MiB, the highest of all runs
  std::uint64_t installed = 0;
  std::size_t downloading = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(au);
    fs::remove_all(vst3);
    fs::remove(tools_log);

    // Floor, part one: the verified download alone.
    auto start = Clock::now();
    auto downloaded = bench::run(io, installer::download_verified(*api, PRODUCT, *release));
    const double download = Seconds(Clock::now() - start).count();
    if (!downloaded) fail(downloaded.error());
    fs::remove(*downloaded);

    // Ours, from the command to "completed".
    installer::InstallLock lock;
    {
      std::lock_guard guard(events.mutex);
      events.seen.clear();
      events.first.clear();
    }
    start = Clock::now();
    auto outcome = bench::run(io, installer::install_product(*api, lock, PRODUCT));
    if (!outcome) fail(outcome.error());
    std::map<std::string, Clock::time_point> first;
    {
      std::lock_guard guard(events.mutex);
      first = events.first;
      downloading = 0;
      for (const auto& e : events.seen) downloading += e.phase == "downloading";
    }
    if (!first.contains("completed") || !first.contains("installing")) fail("no \"completed\" event");
    const double install = Seconds(first["completed"] - start).count();
    times["install"].push_back(install);
    times["command -> installing (grant, download, verification)"].push_back(Seconds(first["installing"] - start).count());

    // The stages the tools took, and their peaks, as the probe recorded them.
    std::map<std::string, double> stage;
    for (const auto& t : tool_runs(tools_log)) {
      const std::string name = t.tool + " " + t.verb;
      stage[name] += t.end - t.start;
      peaks[name] = std::max(peaks[name], t.peak_mib);
    }
    for (const char* name : {"hdiutil attach", "pkgutil --check-signature", "installer -applyChoiceChangesXML",
                             "hdiutil detach"}) {
      if (!stage.contains(name)) fail(std::string("the pipeline never ran ") + name);
      times[name].push_back(stage[name]);
    }
    double tools = 0;
    for (const auto& [name, seconds] : stage) tools += seconds;
    times["rest (helper's copy and team check, XPC, starts, inspection)"].push_back(
        install - Seconds(first["installing"] - start).count() - tools);
    peaks["helper (KelvoTeskInstallerHelper)"] = std::max(peaks["helper (KelvoTeskInstallerHelper)"], helper_peak_mib(helper));

    // Proof of the path: the helper was started for it, the bundles are in place at their size, and
    // the bytes came through the download (progress events) from the stand-in started above.
    const std::string log = read_file(root / "private/var/log/kelvo-launchd.log");
    if (log.find(std::string("started ") + DAEMON) == std::string::npos) fail("the helper was never started");
    if (!fs::exists(au) || !fs::exists(vst3)) fail("the bundles are missing after the install");
    installed = tree_bytes(au) + tree_bytes(vst3);
    if (installed < SIZE) fail("the installed bundles are smaller than the product");
    if (downloading < 2) fail("the install reported no download progress");

    // The older floor: the download and a plain copy of the same bundles.
    fs::remove_all(scratch);
    fs::create_directories(scratch / "cp");
    const double cp = timed_command("cp -a '" + au.string() + "' '" + vst3.string() + "' '" + (scratch / "cp").string() + "'");
    times["download + cp -a"].push_back(download + cp);

    // The step floor: the same steps by standard tools, on the same bytes.
    const fs::path mounted = scratch / "image", staged = scratch / "staged.pkg", out = scratch / "out";
    fs::create_directories(mounted);
    fs::create_directories(out);
    const std::string pkg = "'" + staged.string() + "'";
    // The sha256sum of coreutils here hashes without the processor's SHA instructions, so it is
    // shown beside the floor, not counted in it: openssl's is the floor of one SHA-256 pass.
    struct Step {
      const char* name;
      std::string command;
      bool counted = true;
    };
    const Step floor_steps[] = {
        {"floor: bsdtar -xf image", "bsdtar -xf '" + image.string() + "' -C '" + mounted.string() + "'"},
        {"floor: cp package", "cp '" + (mounted / (std::string(BUNDLE) + ".pkg")).string() + "' " + pkg},
        {"floor: openssl dgst -sha256 package", "openssl dgst -sha256 " + pkg + " > /dev/null"},
        {"floor: (not counted) sha256sum package", "sha256sum " + pkg + " > /dev/null", false},
        {"floor: bsdtar -xOf package Payload | bsdtar -x (both)",
         "bsdtar -xOf " + pkg + " pellin-au.pkg/Payload | bsdtar -xf - -C '" + out.string() + "' && bsdtar -xOf " +
             pkg + " pellin-vst3.pkg/Payload | bsdtar -xf - -C '" + out.string() + "'"},
        {"floor: rm -rf image, package", "rm -rf '" + mounted.string() + "' " + pkg},
    };
    double steps = 0;
    for (const auto& step : floor_steps) {
      times[step.name].push_back(timed_command(step.command));
      if (step.counted) steps += times[step.name].back();
    }
    if (tree_bytes(out) < SIZE) fail("the standard tools extracted less than the product");
    times["download_verified"].push_back(download);
    times["step floor"].push_back(download + steps);
    times["install / step floor"].push_back(install / (download + steps));
    fs::remove_all(scratch);
  }
  // VmHWM, not the rusage peak, which also counts the memory of the program this one was started from.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:"))
      peaks["application (this program, the install pipeline)"] = std::strtod(line.c_str() + 6, nullptr) / 1024.0;

  std::printf("install of a %.0f MiB product through the install service, loopback service stand-in, %d runs\n",
              static_cast<double>(release->size) / MIB, runs);
  std::printf("  (medians, range in brackets)\n");
  std::printf("  install_product -> completed     %s\n", spread(times["install"]).c_str());
  std::printf("  step floor                       %s  (download_verified %s + bsdtar image, cp package, "
              "openssl sha256, bsdtar payloads, rm)\n",
              spread(times["step floor"]).c_str(), spread(times["download_verified"]).c_str());
  std::printf("  download + cp -a of the bundles  %s\n", spread(times["download + cp -a"]).c_str());
  std::printf("  stages of ours:\n");
  for (const char* name : {"command -> installing (grant, download, verification)", "hdiutil attach",
                           "pkgutil --check-signature", "installer -applyChoiceChangesXML", "hdiutil detach",
                           "rest (helper's copy and team check, XPC, starts, inspection)"})
    std::printf("    %-62s %s\n", name, spread(times[name]).c_str());
  std::printf("  steps of the floor:\n");
  for (const auto& [name, values] : times)
    if (name.starts_with("floor: ")) std::printf("    %-62s %s\n", name.substr(7).c_str(), spread(values).c_str());
  std::printf("  peak RSS per process:\n");
  double peak = 0;
  for (const auto& [name, mib] : peaks) {
    std::printf("    %-62s %7.1f MiB\n", name.c_str(), mib);
    peak = std::max(peak, mib);
  }
  std::printf("  checked: helper started by launchd, %.0f MiB of bundles installed, %zu download events, "
              "image digest as served, standard tools extracted the same product\n",
              static_cast<double>(installed) / MIB, downloading);
  const std::vector<double>& ratios = times["install / step floor"];
  std::printf("  install / step floor range %.2f-%.2f\n", *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("install / step floor  %.2f (goal <= 1.3)\n", median(ratios));
  std::printf("install peak RSS MiB  %.0f (goal < 64)\n", peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == MEASURE) return measure(argv[2], argv[3], std::atoi(argv[4]));
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::cerr << "usage: install_bench [RUNS]\n";
    return 64;
  }
  return parent(runs);
}
