// Linked into the benchmark's build of the application only: a GLib timeout on the default main
// context every 2 ms, which notes how late each tick runs. A tick late by more than 10 ms is a
// stall of the main loop; each is appended to the file named by KELVO_BENCH_STALL_LOG as
// "<wall-clock µs at its end> <ms>", so the benchmark can keep those within its window. Every
// 100 ms a line "<wall-clock µs> <ms> ticks" reports the largest lateness of its ticks over that time,
// however small: the benchmark's proof that the probe ran throughout, stalls or none.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr gint64 TICK_US = 2000;
constexpr gint64 REPORTED_US = 10000;
constexpr gint64 HEARTBEAT_US = 100000;

struct Probe {
  FILE* log = nullptr;
  gint64 last = 0;
  gint64 heartbeat = 0;  // when the last "ticks" line was written
  gint64 latest = 0;     // the largest lateness since then
};

gboolean tick(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const gint64 now = g_get_monotonic_time();
  const gint64 late = now - probe->last - TICK_US;
  probe->last = now;
  if (late > REPORTED_US) {
    std::fprintf(probe->log, "%lld %.1f\n", static_cast<long long>(g_get_real_time()), static_cast<double>(late) / 1000.0);
    std::fflush(probe->log);
  }
  probe->latest = std::max(probe->latest, late);
  if (now - probe->heartbeat >= HEARTBEAT_US) {
    std::fprintf(probe->log, "%lld %.1f ticks\n", static_cast<long long>(g_get_real_time()),
                 static_cast<double>(probe->latest) / 1000.0);
    std::fflush(probe->log);
    probe->heartbeat = now;
    probe->latest = 0;
  }
  return G_SOURCE_CONTINUE;
}

// Installed before main: the application's main loop runs the default context.
const bool installed = [] {
  const char* path = std::getenv("KELVO_BENCH_STALL_LOG");
  if (path == nullptr) return false;
  auto* probe = new Probe{std::fopen(path, "a"), g_get_monotonic_time()};
  if (probe->log == nullptr) return false;
  g_timeout_add(TICK_US / 1000, tick, probe);
  return true;
}();

}  // namespace
