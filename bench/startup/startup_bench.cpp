// Start-up benchmark: the time from exec to the page's first "get_products" answer, and the
// resident memory of the application with its web processes, each beside the smallest WebKitGTK
// program that loads a static page. Run under an X server and a D-Bus session, e.g.
//   tests/webview/run-headless build/.../bench/startup/startup_bench [--runs N]
// The application here is the shipped one with the benchmark's page embedded in place of the
// interface: the page asks for the products and reports the answer through "open_external" to a
// recording opener under the sandbox's host root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Starts argv in its own process group with stdout to `out` (or inherited).
pid_t start(const std::vector<std::string>& argv, int out = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The process and every descendant of it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::istringstream stat(read_file(entry.path() / "stat"));
    std::string text = stat.str();
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// kB of a field of /proc/<pid>/<file>.
long field_kb(pid_t pid, const char* file, const std::string& field) {
  std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

struct Sample {
  double ms = 0;
  long rss_kb = 0, pss_kb = 0;
  std::size_t processes = 0;
};

Sample memory_of(pid_t pid, double ms) {
  // Let the page settle after its first answer before the memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Sample s{ms, 0, 0, 0};
  for (pid_t p : process_tree(pid)) {
    s.rss_kb += field_kb(p, "status", "VmRSS");
    s.pss_kb += field_kb(p, "smaps_rollup", "Pss");
    ++s.processes;
  }
  return s;
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::optional<Sample> run_application(const fs::path& sandbox) {
  fs::remove_all(sandbox);
  const fs::path root = sandbox / "root";
  fs::create_directories(root);
  const std::string link = std::string(KELVO_STANDIN_PATH) + " link '" + root.string() + "'";
  if (std::system(link.c_str()) != 0) return std::nullopt;
  fs::remove(root / "usr/bin/open");
  write_file(root / "usr/bin/open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/open.log\"\n", true);
  setenv("KELVO_HOST_ROOT", root.c_str(), 1);
  setenv("HOME", (sandbox / "home").c_str(), 1);
  fs::create_directories(sandbox / "home");
  const fs::path log = root / "usr/bin/open.log";

  const auto t0 = Clock::now();
  const pid_t pid = start({KELVO_TESK_BENCH});
  std::optional<Sample> sample;
  while (since(t0) < 30000) {
    const std::string text = read_file(log);
    if (text.find("/bench/") != std::string::npos) {
      const double ms = since(t0);
      if (text.find("/bench/ready") == std::string::npos) {
        std::fprintf(stderr, "the page's get_products failed: %s", text.c_str());
        break;
      }
      sample = memory_of(pid, ms);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop(pid);
  return sample;
}

std::optional<Sample> run_minimal(const fs::path& sandbox) {
  fs::remove_all(sandbox);
  const fs::path page = sandbox / "index.html";
  write_file(page,
             "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Minimal</title></head>"
             "<body><p>Kelvo Tesk</p><script>"
             "window.webkit.messageHandlers.bench.postMessage('ready');</script></body></html>");
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t pid = start({KELVO_MINIMAL_WEBKIT, page.string()}, fds[1]);
  close(fds[1]);
  std::optional<Sample> sample;
  char buffer[16];
  if (read(fds[0], buffer, sizeof buffer) > 0) sample = memory_of(pid, since(t0));
  close(fds[0]);
  stop(pid);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> ms, rss, pss, procs;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    rss.push_back(static_cast<double>(s.rss_kb) / 1024.0);
    pss.push_back(static_cast<double>(s.pss_kb) / 1024.0);
    procs.push_back(static_cast<double>(s.processes));
  }
  std::printf("%-22s runs %zu  start-up median %7.1f ms (min %7.1f)  RSS %6.1f MiB  PSS %6.1f MiB  processes %.0f\n",
              name, samples.size(), median(ms), ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()),
              median(rss), median(pss), median(procs));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench needs an X server and a D-Bus session (tests/webview/run-headless)\n");
    return 2;
  }
  char pattern[] = "/tmp/kelvo-startup-bench-XXXXXX";
  const fs::path work = mkdtemp(pattern);

  // The local service stand-in on the development port, when it can be started.
  std::optional<pid_t> service;
  if (fs::exists(KELVO_SERVICE_PATH)) service = start({KELVO_SERVICE_PATH});

  std::vector<Sample> application, minimal;
  for (int i = 0; i < runs; ++i) {
    if (auto s = run_minimal(work / "minimal")) minimal.push_back(*s);
    if (auto s = run_application(work / "application")) application.push_back(*s);
  }
  if (service) stop(*service);
  fs::remove_all(work);

  std::printf("From exec to the page's first answer, and resident memory with web processes:\n");
  report("minimal WebKitGTK", minimal);
  report("Kelvo Tesk", application);
  if (!minimal.empty() && !application.empty()) {
    std::vector<double> am, mm, ap, mp;
    for (const auto& s : application) am.push_back(s.ms), ap.push_back(static_cast<double>(s.pss_kb));
    for (const auto& s : minimal) mm.push_back(s.ms), mp.push_back(static_cast<double>(s.pss_kb));
    std::printf("ratio: start-up %.2fx, PSS %.2fx\n", median(am) / median(mm), median(ap) / median(mp));
  }
  return application.empty() || minimal.empty() ? 1 : 0;
}
