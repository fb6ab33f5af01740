// Start-up benchmark of the application: the time from exec to the page's first "get_products"
// answer, and the resident memory of the application with its web processes, beside the minimal
// WebKitGTK program of the framework's benchmark (a static page whose script calls back once).
// Prints the median of the runs with their range; asserts nothing. Needs an X server and a D-Bus
// session:
//   tests/webview/run-headless build/.../bench/startup/startup_bench [runs] [service program]
// (7 runs by default; the service program is the build's stand-in unless named.)
// The application measured is the shipped one with the benchmark's page embedded in place of the
// interface: the page asks for the products as the interface does first and reports the answer
// through "open_external" to a recording opener under the sandbox's host root. The minimal program
// reports its page's call to the same kind of recorder (a shell script appending its argument to a
// file), started the same way, so the two arms pay the same for recording. The bench starts
// the local service stand-in on a free port of its own and hands its address to the development
// build (KELVO_SERVICE_URL); every run starts from an empty data folder, and a run counts only
// when the answer holds the stand-in's products, so a run that fell back to the built-in
// catalogue (a start-up that never reached the service) stops the benchmark instead of being
// measured as if it had.
#include "e2e_support.hpp"
#include "process_memory.hpp"

#include <algorithm>
#include <csignal>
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

// Starts the program in a fresh sandbox, waits until `ready` holds, then reads the memory. Returns
// once the program and every process it started have ended, so that none of them is still exiting
// beside the next run.
std::optional<Sample> measure(const std::vector<std::string>& argv,
                              const std::function<void(const fs::path&)>& prepare,
                              const std::function<bool(const fs::path&)>& ready) {
  e2e::TempDir temp;
  e2e::isolate_environment(temp.path());
  prepare(temp.path());
  Sample sample;
  std::vector<pid_t> tree;
  {
    const auto start = std::chrono::steady_clock::now();
    e2e::Process process(argv);
    while (!ready(temp.path())) {
      if (!process.running() || std::chrono::steady_clock::now() - start > 60s) return std::nullopt;
      std::this_thread::sleep_for(500us);
    }
    sample.startup_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1500ms);  // let the page settle before reading the memory
    tree = bench::process_tree(process.pid());
    sample.rss_mib = bench::memory_mib(tree, "Rss:");
    sample.pss_mib = bench::memory_mib(tree, "Pss:");
  }
  e2e::wait_until([&] { return std::ranges::none_of(tree, [](pid_t pid) { return ::kill(pid, 0) == 0; }); },
                  10s);
  return sample;
}

// A program that appends its first argument to `log`, with the shell's builtins only.
void write_recorder(const fs::path& program, const fs::path& log) {
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
}

void prepare_application(const fs::path& temp) {
  const fs::path root = temp / "root";
  auto linked = runtime::run_process_sync(KELVO_STANDIN_PATH, {"link", root.string()}, {.capture = false});
  if (!linked || !linked->success()) std::fprintf(stderr, "could not lay out the host root\n");
  fs::remove(root / "usr/bin/open");
  write_recorder(root / "usr/bin/open", root / "usr/bin/open.log");
}

// The description the stand-in gives every product (the built-in catalogue has none like it).
constexpr std::string_view STANDIN_DESCRIPTION = "Served%20by%20the%20local%20stand-in";

bool application_answered(const fs::path& temp) {
  const std::string log = e2e::read_file(temp / "root/usr/bin/open.log");
  if (log.find("/bench/") == std::string::npos) return false;
  if (log.find("/bench/ready?5&" + std::string(STANDIN_DESCRIPTION)) == std::string::npos) {
    std::fprintf(stderr, "the answer did not come from the stand-in: %s", log.c_str());
    std::exit(1);
  }
  return true;
}

void prepare_minimal(const fs::path& temp) {
  write_recorder(temp / "recorder", temp / "loaded");
  unsetenv("KELVO_BENCH_LOADED");
  setenv("KELVO_BENCH_RECORDER", (temp / "recorder").c_str(), 1);
}
bool minimal_loaded(const fs::path& temp) { return e2e::read_file(temp / "loaded").find("loaded\n") != std::string::npos; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string range(const std::vector<double>& v) {
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f-%.1f", *low, *high);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string service_program = argc > 2 ? argv[2] : KELVO_SERVICE_PATH;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench needs an X server and a D-Bus session (tests/webview/run-headless)\n");
    return 2;
  }
  if (service_program.empty()) {
    std::fprintf(stderr, "startup_bench needs the service stand-in (a development build)\n");
    return 2;
  }
  auto service = runtime::Child::start(service_program, {"--port", "0"}, {.pipe_output = true});
  const std::string listening = service ? service->read_line() : std::string();
  if (!listening.starts_with("listening on port ")) {
    std::fprintf(stderr, "the service stand-in did not start\n");
    return 1;
  }
  setenv("KELVO_SERVICE_URL", ("https://127.0.0.1:" + listening.substr(18) + "/v1").c_str(), 1);

  struct Subject {
    const char* label;
    std::vector<double> startup, rss, pss;
  };
  Subject subjects[] = {{"Kelvo Tesk", {}, {}, {}}, {"minimal WebKitGTK", {}, {}, {}}};
  // One run of each program is not counted: it reads the programs and their libraries into the
  // page cache, which a build has just left cold for one of them.
  for (int run = -1; run < runs; ++run) {  // interleaved, so that both see the same machine load
    for (auto& s : subjects) {
      const bool application = &s == &subjects[0];
      const auto sample = application
                              ? measure({KELVO_TESK_BENCH}, prepare_application, application_answered)
                              : measure({KELVO_MINIMAL_WEBKIT}, prepare_minimal, minimal_loaded);
      if (!sample) {
        std::fprintf(stderr, "%s did not come up\n", s.label);
        return 1;
      }
      if (run < 0) continue;
      s.startup.push_back(sample->startup_ms);
      s.rss.push_back(sample->rss_mib);
      s.pss.push_back(sample->pss_mib);
    }
  }
  std::printf("%-20s %14s %16s %12s %12s   (median of %d runs)\n", "program", "start-up ms", "range ms",
              "RSS MiB", "PSS MiB", runs);
  for (auto& s : subjects) {
    std::printf("%-20s %14.1f %16s %12.1f %12.1f\n", s.label, median(s.startup), range(s.startup).c_str(),
                median(s.rss), median(s.pss));
  }
  std::printf("%-20s %14.2f %16s %12.2f %12.2f\n", "ratio", median(subjects[0].startup) / median(subjects[1].startup),
              "", median(subjects[0].rss) / median(subjects[1].rss), median(subjects[0].pss) / median(subjects[1].pss));
  std::printf("start-up / minimal  %.2f (goal <= 1.05)\n", median(subjects[0].startup) / median(subjects[1].startup));
  std::printf("PSS / minimal  %.2f (goal <= 0.9)\n", median(subjects[0].pss) / median(subjects[1].pss));
  service->terminate();
  service->wait();
  return 0;
}
