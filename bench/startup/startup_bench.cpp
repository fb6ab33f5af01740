// Start-up benchmark of the application: the time from exec to the page's first "get_products"
// answer, and the resident memory of the application with its web processes, beside the minimal
// WebKitGTK program of the framework's benchmark (a static page whose script calls back once).
// Prints figures; asserts nothing. Needs an X server and a D-Bus session:
//   tests/webview/run-headless build/.../bench/startup/startup_bench [runs]
// The application measured is the shipped one with the benchmark's page embedded in place of the
// interface: the page asks for the products as the interface does first and reports the answer
// through "open_external" to a recording opener under the sandbox's host root. The local service
// stand-in answers the catalogue when it can be started on its development port.
#include "e2e_support.hpp"
#include "process_memory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double startup_ms = 0;
  double rss_mib = 0;
  double pss_mib = 0;
};

// Starts the program in a fresh sandbox, waits until `ready` holds, then reads the memory.
std::optional<Sample> measure(const std::vector<std::string>& argv,
                              const std::function<void(const fs::path&)>& prepare,
                              const std::function<bool(const fs::path&)>& ready) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  prepare(temp.path());
  const auto start = std::chrono::steady_clock::now();
  e2e::Process process(argv);
  while (!ready(temp.path())) {
    if (!process.running() || std::chrono::steady_clock::now() - start > 60s) return std::nullopt;
    std::this_thread::sleep_for(500us);
  }
  Sample sample;
  sample.startup_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1500ms);  // let the page settle before reading the memory
  const auto tree = bench::process_tree(process.pid());
  sample.rss_mib = bench::memory_mib(tree, "Rss:");
  sample.pss_mib = bench::memory_mib(tree, "Pss:");
  return sample;
}

void prepare_application(const fs::path& temp) {
  const fs::path root = temp / "root";
  auto linked = runtime::run_process_sync(KELVO_STANDIN_PATH, {"link", root.string()}, {.capture = false});
  if (!linked || !linked->success()) std::fprintf(stderr, "could not lay out the host root\n");
  fs::remove(root / "usr/bin/open");
  std::ofstream(root / "usr/bin/open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/open.log\"\n";
  fs::permissions(root / "usr/bin/open", fs::perms::owner_all, fs::perm_options::add);
}

bool application_answered(const fs::path& temp) {
  const std::string log = e2e::read_file(temp / "root/usr/bin/open.log");
  if (log.find("/bench/failed") != std::string::npos) {
    std::fprintf(stderr, "get_products failed: %s", log.c_str());
  }
  return log.find("/bench/") != std::string::npos;
}

void prepare_minimal(const fs::path& temp) { setenv("KELVO_BENCH_LOADED", (temp / "loaded").c_str(), 1); }
bool minimal_loaded(const fs::path& temp) { return fs::exists(temp / "loaded"); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench needs an X server and a D-Bus session (tests/webview/run-headless)\n");
    return 2;
  }
  std::optional<e2e::Process> service;
  if (std::string(KELVO_SERVICE_PATH).size() > 0) service.emplace(std::vector<std::string>{KELVO_SERVICE_PATH});

  struct Subject {
    const char* label;
    std::vector<double> startup, rss, pss;
  };
  Subject subjects[] = {{"Kelvo Tesk", {}, {}, {}}, {"minimal WebKitGTK", {}, {}, {}}};
  for (int run = 0; run < runs; ++run) {  // interleaved, so that both see the same machine load
    for (auto& s : subjects) {
      const bool application = &s == &subjects[0];
      const auto sample = application
                              ? measure({KELVO_TESK_BENCH}, prepare_application, application_answered)
                              : measure({KELVO_MINIMAL_WEBKIT}, prepare_minimal, minimal_loaded);
      if (!sample) {
        std::fprintf(stderr, "%s did not come up\n", s.label);
        return 1;
      }
      s.startup.push_back(sample->startup_ms);
      s.rss.push_back(sample->rss_mib);
      s.pss.push_back(sample->pss_mib);
    }
  }
  std::printf("%-20s %14s %12s %12s   (median of %d runs)\n", "program", "start-up ms", "RSS MiB",
              "PSS MiB", runs);
  for (auto& s : subjects) {
    std::printf("%-20s %14.1f %12.1f %12.1f\n", s.label, median(s.startup), median(s.rss),
                median(s.pss));
  }
  std::printf("%-20s %14.2f %12.2f %12.2f\n", "ratio",
              median(subjects[0].startup) / median(subjects[1].startup),
              median(subjects[0].rss) / median(subjects[1].rss),
              median(subjects[0].pss) / median(subjects[1].pss));
  return 0;
}
