// The application's side of a self-update in a bundle of its own: the self-updater with its
// activity gate and the update bridge, which loads the bundle's update framework, on a GLib main
// loop as in the application. From its start it holds one operation, as a running product install
// does, and reports the interface idle; SIGUSR1 ends that operation.
//   kelvo-update-app-host automatic   automatic checks, downloads and installation on: a
//                                     background check right after the start
//   kelvo-update-app-host user        automatic checks off; a user-initiated check at the start
// One line per event on standard output, times in seconds of the monotonic clock the gate reads:
//   "started <bundle version>", "stage <stage> <time>" for every "tesk-self-update" event,
//   "tick <time>" as each tick of the self-updater reaches the main loop, "released <time>" when
//   the operation ended, "ended" when the main loop has ended.
//   kelvo-update-app-host start       what the application's start does besides: the reclaim of what
//                                     killed runs left; prints "reclaimed" and ends
// Without arguments, as the framework relaunches it, it prints "started <version>" and ends.
#include "host_support.hpp"

#include "catalog/settings.hpp"
#include "installer/reclaim.hpp"
#include "installer/update_activity.hpp"
#include "installer/updater.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace {

using update_host::say;

GApplication* application = nullptr;
std::atomic<bool> loop_ended{false};
std::optional<OperationGuard> operation;
bool user_check = false;

std::string now() {
  const auto since = UpdateActivity::Clock::now().time_since_epoch();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(since).count());
  return text;
}

installer::AppHandle handle() {
  return {[](std::string_view event, nlohmann::ordered_json payload) {
            if (event == updater::STATUS_EVENT) say("stage " + payload.get<std::string>() + " " + now());
          },
          [](std::function<void()> work) {
            if (loop_ended) return false;
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                  say("tick " + now());
                  (*static_cast<std::function<void()>*>(data))();
                  return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(work)),
                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            return true;
          },
          [](int) { g_application_quit(application); }};
}

void on_activate(GApplication*, gpointer) {
  auto guard = updater::ACTIVITY->begin();
  if (!guard) {
    say("refused " + guard.error());
    g_application_quit(application);
    return;
  }
  operation.emplace(std::move(*guard));
  updater::set_update_activity(false);
  app::TeskSettings settings;
  settings.checkTeskUpdatesAutomatically = !user_check;
  updater::start(handle(), settings);
  if (user_check) say("check " + std::to_string(updater::check_for_updates()));
}

}  // namespace

int main(int argc, char** argv) {
  say("started " + update_host::bundle_version());
  if (argc < 2) return 0;
  if (std::string(argv[1]) == "start") {
    installer::InstallLock lock;
    boost::asio::co_spawn(runtime::Runtime::get().executor(), installer::reclaim_leftovers(lock),
                          boost::asio::use_future)
        .get();
    say("reclaimed");
    return 0;
  }
  user_check = std::string(argv[1]) == "user";
  // An update that never comes fails the test instead of hanging it.
  g_timeout_add_seconds(90, [](gpointer) -> gboolean {
    say("timeout");
    std::_Exit(3);
  }, nullptr);
  g_unix_signal_add(SIGUSR1, [](gpointer) -> gboolean {
    operation.reset();
    say("released " + now());
    return G_SOURCE_REMOVE;
  }, nullptr);
  application = g_application_new("com.kelvoaudio.tesk.updateapptest", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_application_hold(application);
  const int status = g_application_run(application, 0, nullptr);
  loop_ended = true;
  g_object_unref(application);
  say("ended");
  return status;
}
