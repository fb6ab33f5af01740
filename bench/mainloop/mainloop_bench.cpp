// The longest stall of the application's main loop while it installs a 256 MiB product through the
// install service and its product list refreshes every 250 ms. The application measured is the
// shipped one with a stall probe (stall_probe.cpp: a 2 ms GLib timeout noting how late it runs)
// and the benchmark's page (page/assets/bench.js) in place of the interface; it runs from a signed
// bundle in a temporary Mac with the real helper, the launchd and service stand-ins. Only stalls
// wholly between the page's "start" and "done" count. Needs an X server and a D-Bus session:
//   tests/webview/run-headless build/release/bench/mainloop/mainloop_bench [RUNS]   (3 runs by default)
#include "temporary_mac.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t SIZE = 256ull * 1024 * 1024;
constexpr const char* PRODUCT = "kelvo.pellin";
constexpr const char* BUNDLE = "Pellin";

// The wall-clock time (µs) of the first line of the opener's log that holds `what`; 0 when none.
long long reported(const fs::path& log, const std::string& what) {
  std::istringstream lines(bench::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find("/bench/" + what, space) != std::string::npos)
      return std::atoll(line.c_str());
  }
  return 0;
}

std::uint64_t tree_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) total += it->file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (std::getenv("DISPLAY") == nullptr) bench::fail("needs an X server and a D-Bus session (tests/webview/run-headless)");
  const fs::path temp = bench::temporary_mac();
  const fs::path root = temp / "root";
  // The opener records each report of the page with the wall-clock time, in µs as GLib's.
  const fs::path opened = temp / "open.log";
  fs::remove(root / "usr/bin/open");
  bench::write_file(root / "usr/bin/open",
                    "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s%6N)\" \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(root / "usr/bin/open", fs::perms::owner_all, fs::perm_options::add);

  std::printf("building the 256 MiB product image...\n");
  std::fflush(stdout);
  const fs::path images = temp / "images";
  bench::build_image(images, PRODUCT, BUNDLE, SIZE);
  const fs::path program = bench::place_bundle(root / "Applications/Kelvo Tesk.app", KELVO_STALL_APP_EXE);
  const auto [service, base] = bench::start_service(images);
  setenv("KELVO_SERVICE_URL", base.c_str(), 1);
  const pid_t launchd = bench::spawn({KELVO_LAUNCHD_EXE});
  const fs::path stall_log = temp / "stalls.log";
  setenv("KELVO_BENCH_STALL_LOG", stall_log.c_str(), 1);

  const fs::path au = root / "Library/Audio/Plug-Ins/Components" / (std::string(BUNDLE) + ".component");
  const fs::path vst3 = root / "Library/Audio/Plug-Ins/VST3" / (std::string(BUNDLE) + ".vst3");
  std::vector<double> longest;
  std::vector<double> seconds;
  std::size_t stalls = 0;
  std::size_t probe_reports = 0;  // the probe's 100 ms reports within the windows
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(au);
    fs::remove_all(vst3);
    fs::remove(opened);
    fs::remove(stall_log);
    const pid_t app = bench::spawn({program.string()});
    if (!bench::eventually([&] { return reported(opened, "approve") || reported(opened, "start"); }, 180s))
      bench::fail("the page never started");
    if (reported(opened, "approve") &&
        bench::run({KELVO_LOGIN_ITEMS_EXE, "approve", "com.kelvoaudio.tesk.installer.plist"}) != 0)
      bench::fail("approval failed");
    if (!bench::eventually([&] { return reported(opened, "done") || reported(opened, "failed"); }, 600s))
      bench::fail("the install never ended");
    kill(app, SIGTERM);
    bench::wait_for(app);
    if (reported(opened, "failed")) bench::fail("the install failed: " + bench::read_file(opened));
    if (tree_bytes(au) + tree_bytes(vst3) < SIZE) bench::fail("the bundles are missing after the install");

    const long long start = reported(opened, "start"), done = reported(opened, "done");
    double worst = 0;
    std::size_t ticks = 0;
    std::istringstream lines(bench::read_file(stall_log));
    for (std::string line; std::getline(lines, line);) {
      long long at = 0;
      double ms = 0;
      char kind[8] = "";
      // Whole stalls within the window: the page's own reports ("open_external" runs the opener on the
      // main thread) each hold the loop while their line is written, so they lie across its ends.
      if (std::sscanf(line.c_str(), "%lld %lf %7s", &at, &ms, kind) < 2) continue;
      if (static_cast<double>(at) - ms * 1000.0 < static_cast<double>(start) || at > done) continue;
      worst = std::max(worst, ms);
      if (std::string_view(kind) == "ticks") {
        ++ticks;
      } else {
        ++stalls;
      }
    }
    // The probe reports its ticks every 100 ms: a window without them measured nothing.
    if (ticks < static_cast<std::size_t>((done - start) / 200000)) bench::fail("the stall probe did not run during the install");
    probe_reports += ticks;
    longest.push_back(worst);
    seconds.push_back(static_cast<double>(done - start) / 1e6);
  }
  kill(launchd, SIGTERM);
  kill(service, SIGTERM);
  bench::wait_for(launchd);
  bench::wait_for(service);
  fs::remove_all(temp);

  std::sort(longest.begin(), longest.end());
  std::sort(seconds.begin(), seconds.end());
  std::printf("main loop of the application while a %.0f MiB product installs through the helper and the product list\n"
              "refreshes every 250 ms, %d runs (install and refreshes %.1f-%.1f s each)\n",
              static_cast<double>(SIZE) / (1024.0 * 1024.0), runs, seconds.front(), seconds.back());
  std::printf("  stalls over 10 ms: %zu in all; longest per run %.1f-%.1f ms; the probe reported its ticks %zu times\n",
              stalls, longest.front(), longest.back(), probe_reports);
  std::printf("main loop longest stall ms  %.0f (goal < 50)\n", longest[longest.size() / 2]);
  return 0;
}
