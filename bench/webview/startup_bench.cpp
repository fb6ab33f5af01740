// Start-up and memory of a program on our web-view framework beside a minimal WebKitGTK program:
// the time from exec until the page's first call reaches the program, and the memory of the
// program with its web processes once it is up. Prints figures; asserts nothing.
//
//   webview_startup_bench <framework program> <minimal program> [runs]
//
// Needs an X server and a D-Bus session (run it through tests/webview/run-headless).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "process_memory.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double startup_ms = 0;
  double rss_mib = 0;
  double pss_mib = 0;
};

Sample measure(const std::string& program, const char* loaded_variable) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  const fs::path loaded = temp.path() / "loaded";
  setenv(loaded_variable, loaded.c_str(), 1);

  const auto start = std::chrono::steady_clock::now();
  e2e::Process process({program});
  while (!fs::exists(loaded) && process.running() && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  Sample sample;
  sample.startup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Let the page settle before reading the memory.
  std::this_thread::sleep_for(1500ms);
  const auto tree = bench::process_tree(process.pid());
  sample.rss_mib = bench::memory_mib(tree, "Rss:");
  sample.pss_mib = bench::memory_mib(tree, "Pss:");
  unsetenv(loaded_variable);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webview_startup_bench <framework program> <minimal program> [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  struct Subject {
    const char* label;
    std::string program;
    const char* variable;
    std::vector<double> startup, rss, pss;
  };
  Subject subjects[] = {{"web-view framework", argv[1], "KELVO_WEBVIEW_TEST_LOADED", {}, {}, {}},
                        {"minimal WebKitGTK", argv[2], "KELVO_BENCH_LOADED", {}, {}, {}}};
  for (int run = 0; run < runs; ++run) {
    for (auto& s : subjects) {  // interleaved, so that both see the same machine load
      const auto sample = measure(s.program, s.variable);
      s.startup.push_back(sample.startup_ms);
      s.rss.push_back(sample.rss_mib);
      s.pss.push_back(sample.pss_mib);
    }
  }
  std::printf("%-20s %14s %12s %12s   (median of %d runs)\n", "program", "start-up ms", "RSS MiB", "PSS MiB", runs);
  for (auto& s : subjects) {
    std::printf("%-20s %14.1f %12.1f %12.1f\n", s.label, median(s.startup), median(s.rss), median(s.pss));
  }
  std::printf("%-20s %14.2f %12.2f %12.2f\n", "ratio", median(subjects[0].startup) / median(subjects[1].startup),
              median(subjects[0].rss) / median(subjects[1].rss), median(subjects[0].pss) / median(subjects[1].pss));
  return 0;
}
