// The update framework's test host: a program placed in an application bundle that drives the
// framework as the application's bridge does — loaded with dlopen from the bundle's
// Contents/Frameworks, a GApplication main loop, a delegate that prints every callback to standard
// output, one line each.
//   kelvo-update-test-host ACTION [POLICY]
//     ACTION  background              automatic checks and downloads on, a background check now
//             background-no-download  automatic checks on, downloads off, a background check now
//             user                    the user-initiated check
//     POLICY  now   the delegate takes the installation and invokes it at once (default)
//             quit  the delegate leaves it to the framework (installation when the program ends)
// It ends when the cycle has finished (or the framework relaunches it). Without arguments, as the
// framework relaunches it, it prints "started <version of its bundle>" and ends.
#include "host/update/kelvo_update.h"

#include "host_support.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using update_host::bundle_path;
using update_host::bundle_version;
using update_host::say;

struct Framework {
  decltype(&kelvo_update_block_retain) retain;
  decltype(&kelvo_update_block_release) release;
  decltype(&kelvo_update_block_invoke) invoke;
  decltype(&kelvo_update_standard_controller_create) create;
  decltype(&kelvo_update_controller_updater) updater;
  decltype(&kelvo_update_controller_check_for_updates) check_for_updates;
  decltype(&kelvo_update_updater_set_automatically_checks) set_checks;
  decltype(&kelvo_update_updater_set_automatically_downloads) set_downloads;
  decltype(&kelvo_update_updater_start) start;
  decltype(&kelvo_update_updater_check_in_background) check_in_background;
};

Framework fw;
GApplication* app = nullptr;
std::string action;
bool install_now = true;
bool installing = false;

template <class T>
void look_up(void* handle, T& slot, const char* name) {
  slot = reinterpret_cast<T>(dlsym(handle, name));
  if (slot == nullptr) {
    say(std::string("missing ") + name);
    std::exit(2);
  }
}

bool load_framework() {
  const auto path = bundle_path() / "Contents/Frameworks/KelvoUpdate.framework/KelvoUpdate";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    say(std::string("dlopen failed ") + dlerror());
    return false;
  }
  look_up(handle, fw.retain, "kelvo_update_block_retain");
  look_up(handle, fw.release, "kelvo_update_block_release");
  look_up(handle, fw.invoke, "kelvo_update_block_invoke");
  look_up(handle, fw.create, "kelvo_update_standard_controller_create");
  look_up(handle, fw.updater, "kelvo_update_controller_updater");
  look_up(handle, fw.check_for_updates, "kelvo_update_controller_check_for_updates");
  look_up(handle, fw.set_checks, "kelvo_update_updater_set_automatically_checks");
  look_up(handle, fw.set_downloads, "kelvo_update_updater_set_automatically_downloads");
  look_up(handle, fw.start, "kelvo_update_updater_start");
  look_up(handle, fw.check_in_background, "kelvo_update_updater_check_in_background");
  return true;
}

const kelvo_update_delegate delegate = {
    nullptr,
    [](void*, kelvo_update_check_kind kind) {
      say("may_perform_check " + std::to_string(static_cast<int>(kind)));
      return true;
    },
    [](void*, const char* version) { say(std::string("did_find_valid_update ") + version); },
    [](void*) { say("will_download_update"); },
    [](void*, kelvo_update_block* block) {
      say("will_install_update_on_quit");
      if (!install_now) return false;
      installing = true;
      fw.retain(block);
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* b = static_cast<kelvo_update_block*>(data);
            say("install");
            fw.invoke(b);
            fw.release(b);
            return G_SOURCE_REMOVE;
          },
          block);
      return true;
    },
    [](void*, kelvo_update_block*) {
      say("should_postpone_relaunch");
      return false;
    },
    [](void*) { say("will_relaunch"); },
    [](void*, const char* message) {
      say(std::string("did_abort_with_error ") + message);
      g_application_quit(app);
    },
    [](void*) {
      say("did_finish_update_cycle");
      if (!installing) g_application_quit(app);
    },
};

void on_activate(GApplication*, gpointer) {
  if (!load_framework()) {
    g_application_quit(app);
    return;
  }
  kelvo_update_controller* controller = fw.create(false, &delegate, nullptr);
  if (controller == nullptr) {
    say("no controller");
    g_application_quit(app);
    return;
  }
  kelvo_update_updater* updater = fw.updater(controller);
  char error[256] = {};
  fw.set_checks(updater, true);
  fw.set_downloads(updater, action == "background");
  if (!fw.start(updater, error, sizeof error)) {
    say(std::string("start failed ") + error);
    g_application_quit(app);
    return;
  }
  if (action == "user") {
    fw.check_for_updates(controller);
  } else {
    fw.check_in_background(updater);
  }
}

}  // namespace

int main(int argc, char** argv) {
  say("started " + bundle_version());
  if (argc < 2) return 0;
  action = argv[1];
  install_now = argc < 3 || std::strcmp(argv[2], "quit") != 0;
  // A cycle that never ends fails the test instead of hanging it.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    say("timeout");
    std::_Exit(3);
  }, nullptr);
  app = g_application_new("com.kelvoaudio.tesk.updatetest", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  g_application_hold(app);
  const int status = g_application_run(app, 0, nullptr);
  g_object_unref(app);
  say("ended");
  return status;
}
