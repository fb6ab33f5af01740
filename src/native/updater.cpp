// The update-framework bridge. The framework is a shared library in the bundle's private frameworks
// folder, opened on first use and reached through the entry points of host/update/kelvo_update.h,
// looked up by name. All state here belongs to the main thread: every entry point runs its work
// there through onMain, and the framework delivers its delegate callbacks there.
#include "native/updater.h"

#include "native/updater_internal.hpp"

#include "host/services/services.hpp"
#include "host/update/kelvo_update.h"

#include <dlfcn.h>
#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The framework's bundle in the private frameworks folder and its library inside it.
constexpr const char* FRAMEWORK_BUNDLE = "KelvoUpdate.framework";
constexpr const char* FRAMEWORK_LIBRARY = "KelvoUpdate";
// An automatic installation waits at least this long after it was announced, so the notice of it
// is seen before the application restarts.
constexpr double INSTALL_NOTICE_SECONDS = 1.0;

enum Stage : int32_t { IDLE = 0, FOUND = 1, DOWNLOADING = 2, WAITING = 3, RESTARTING = 4 };

// The framework's entry points, looked up by name once the library is loaded.
struct Framework {
  decltype(&kelvo_update_block_retain) block_retain = nullptr;
  decltype(&kelvo_update_block_release) block_release = nullptr;
  decltype(&kelvo_update_block_invoke) block_invoke = nullptr;
  decltype(&kelvo_update_standard_controller_create) controller_create = nullptr;
  decltype(&kelvo_update_controller_updater) controller_updater = nullptr;
  decltype(&kelvo_update_controller_check_for_updates) controller_check_for_updates = nullptr;
  decltype(&kelvo_update_updater_set_automatically_checks) set_automatically_checks = nullptr;
  decltype(&kelvo_update_updater_set_automatically_downloads) set_automatically_downloads = nullptr;
  decltype(&kelvo_update_updater_start) updater_start = nullptr;
  decltype(&kelvo_update_updater_check_in_background) check_in_background = nullptr;
};

template <class F>
bool look_up(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// The framework as loaded; null until a load succeeds (each failure is tried again next time).
const Framework* framework = nullptr;

const Framework* load_framework(const fs::path& library_path) {
  if (framework) return framework;
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static Framework table;
  Framework found;
  const bool complete =
      look_up(library, "kelvo_update_block_retain", found.block_retain) &&
      look_up(library, "kelvo_update_block_release", found.block_release) &&
      look_up(library, "kelvo_update_block_invoke", found.block_invoke) &&
      look_up(library, "kelvo_update_controller_updater", found.controller_updater) &&
      look_up(library, "kelvo_update_controller_check_for_updates", found.controller_check_for_updates) &&
      look_up(library, "kelvo_update_updater_set_automatically_checks", found.set_automatically_checks) &&
      look_up(library, "kelvo_update_updater_set_automatically_downloads", found.set_automatically_downloads) &&
      look_up(library, "kelvo_update_updater_start", found.updater_start) &&
      look_up(library, "kelvo_update_updater_check_in_background", found.check_in_background) &&
      look_up(library, "kelvo_update_standard_controller_create", found.controller_create);
  if (!complete) {
    dlclose(library);
    return nullptr;
  }
  table = found;
  framework = &table;
  return framework;
}

std::mutex uptime_mutex;
std::function<double()> uptime_source;

// The updater's delegate: answers the framework's callbacks, keeps the stage and a pending
// installation, and reports to the back end through its three callbacks.
class KelvoUpdateDelegate {
 public:
  explicit KelvoUpdateDelegate(const Framework& fw) : framework_(fw) {
    table_.self = this;
    table_.may_perform_check = [](void* self, kelvo_update_check_kind kind) {
      return of(self).may_perform_check(kind);
    };
    table_.did_find_valid_update = [](void* self, const char*) { of(self).did_find_valid_update(); };
    table_.will_download_update = [](void* self) { of(self).will_download_update(); };
    table_.will_install_update_on_quit = [](void* self, kelvo_update_block* install_now) {
      return of(self).will_install_update_on_quit(install_now);
    };
    table_.should_postpone_relaunch = [](void* self, kelvo_update_block* relaunch) {
      return of(self).should_postpone_relaunch(relaunch);
    };
    table_.will_relaunch = [](void* self) { of(self).will_relaunch(); };
    table_.did_abort_with_error = [](void* self, const char*) { of(self).did_abort_with_error(); };
    table_.did_finish_update_cycle = [](void* self) { of(self).did_finish_update_cycle(); };
  }
  ~KelvoUpdateDelegate() { set_pending_installation(nullptr); }
  KelvoUpdateDelegate(const KelvoUpdateDelegate&) = delete;
  KelvoUpdateDelegate& operator=(const KelvoUpdateDelegate&) = delete;

  void publish_status(int32_t new_stage) {
    if (new_stage == stage) return;
    stage = new_stage;
    if (reportStatus) reportStatus(new_stage);
  }

  void show_automatic_install_notice() {
    earliestInstallationTime = kelvo_native::system_uptime() + INSTALL_NOTICE_SECONDS;
    publish_status(WAITING);
  }

  // ---- The framework's delegate callbacks

  bool may_perform_check(kelvo_update_check_kind kind) {
    backgroundCheck = kind == KELVO_UPDATE_CHECK_BACKGROUND;
    return true;
  }

  void did_find_valid_update() {
    if (backgroundCheck && automaticallyInstalls) publish_status(FOUND);
  }

  void will_download_update() {
    if (backgroundCheck && automaticallyInstalls) publish_status(DOWNLOADING);
  }

  bool will_install_update_on_quit(kelvo_update_block* install_now) {
    if (!automaticallyInstalls) return false;
    set_pending_installation(install_now);
    pendingIsAutomatic = true;
    show_automatic_install_notice();
    return true;
  }

  bool should_postpone_relaunch(kelvo_update_block* relaunch) {
    if (canRestart && canRestart(true)) {
      publish_status(RESTARTING);
      return false;
    }
    set_pending_installation(relaunch);
    pendingIsAutomatic = false;
    return true;
  }

  void will_relaunch() { publish_status(RESTARTING); }

  void did_abort_with_error() {
    set_pending_installation(nullptr);
    if (cancelRestart) cancelRestart();
    publish_status(IDLE);
  }

  void did_finish_update_cycle() {
    backgroundCheck = false;
    if (pendingInstallation) return;
    if (stage != RESTARTING) publish_status(IDLE);
  }

  // ---- Properties

  // Keeps `block` (retained) in place of the pending one, which is released.
  void set_pending_installation(kelvo_update_block* block) {
    if (block) framework_.block_retain(block);
    if (pendingInstallation) framework_.block_release(pendingInstallation);
    pendingInstallation = block;
  }

  // Hands the pending block (still retained) to the caller and clears the property.
  kelvo_update_block* take_pending_installation() {
    kelvo_update_block* block = pendingInstallation;
    pendingInstallation = nullptr;
    return block;
  }

  const kelvo_update_delegate* table() const { return &table_; }

  bool automaticallyInstalls = false;
  kelvo_updater_can_restart_fn canRestart = nullptr;
  kelvo_updater_cancel_restart_fn cancelRestart = nullptr;
  kelvo_updater_report_status_fn reportStatus = nullptr;
  kelvo_update_block* pendingInstallation = nullptr;
  bool pendingIsAutomatic = false;
  bool backgroundCheck = false;
  int32_t stage = IDLE;
  double earliestInstallationTime = 0;

 private:
  static KelvoUpdateDelegate& of(void* self) { return *static_cast<KelvoUpdateDelegate*>(self); }

  const Framework& framework_;
  kelvo_update_delegate table_{};
};

// The process-wide state of the bridge, main thread only.
kelvo_update_controller* controller = nullptr;
std::unique_ptr<KelvoUpdateDelegate> delegate;
bool started = false;

bool on_main_thread() {
  return static_cast<pid_t>(gettid()) == getpid() || g_main_context_is_owner(g_main_context_default());
}

// Runs `work` on the main thread and answers its result: at once when called there, otherwise
// through the main context, waiting until it has run.
template <class Work>
int32_t onMain(Work work) {
  if (on_main_thread()) return work();
  struct Call {
    explicit Call(Work& w) : work(w) {}
    Work& work;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int32_t result = 0;
  } call(work);
  g_main_context_invoke(
      g_main_context_default(),
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        const int32_t result = c->work();
        std::lock_guard lock(c->mutex);
        c->result = result;
        c->done = true;
        c->done_signal.notify_one();  // under the lock: the waiter's frame outlives this call
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.done_signal.wait(lock, [&] { return call.done; });
  return call.result;
}

bool ensureController() {
  if (controller) return true;
  const fs::path bundle = host::services::main_bundle();
  if (bundle.empty()) return false;
  const fs::path frameworks = bundle / "Contents" / "Frameworks";
  const fs::path framework_bundle = frameworks / FRAMEWORK_BUNDLE;
  std::error_code ec;
  if (!fs::is_directory(framework_bundle, ec)) return false;
  const Framework* fw = load_framework(framework_bundle / FRAMEWORK_LIBRARY);
  if (!fw) return false;
  delegate = std::make_unique<KelvoUpdateDelegate>(*fw);
  controller = fw->controller_create(/*start_updater=*/false, delegate->table(), nullptr);
  return controller != nullptr;
}

kelvo_update_updater* updater() { return framework->controller_updater(controller); }

}  // namespace

namespace kelvo_native {

double system_uptime() {
  {
    std::lock_guard lock(uptime_mutex);
    if (uptime_source) return uptime_source();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void set_uptime_source(std::function<double()> source) {
  std::lock_guard lock(uptime_mutex);
  uptime_source = std::move(source);
}

void forget_update_controller() {
  onMain([] {
    controller = nullptr;
    delegate.reset();
    started = false;
    return 0;
  });
}

}  // namespace kelvo_native

extern "C" {

int32_t kelvo_updater_initialise(bool check, bool download, bool install, kelvo_updater_can_restart_fn can_restart,
                                 kelvo_updater_cancel_restart_fn cancel_restart,
                                 kelvo_updater_report_status_fn report_status) {
  return onMain([&]() -> int32_t {
    if (!ensureController()) return KELVO_UPDATER_UNAVAILABLE;
    KelvoUpdateDelegate& d = *delegate;
    d.canRestart = can_restart;
    d.cancelRestart = cancel_restart;
    d.reportStatus = report_status;
    d.automaticallyInstalls = check && install;
    if (d.automaticallyInstalls || d.stage == RESTARTING) {
      // The notice of an automatic installation hidden while automatic installation was off.
      if (d.pendingInstallation && d.pendingIsAutomatic && d.stage == IDLE) d.show_automatic_install_notice();
    } else {
      d.publish_status(IDLE);
    }
    framework->set_automatically_checks(updater(), check);
    framework->set_automatically_downloads(updater(), check && (download || install));
    if (started) return KELVO_UPDATER_OK;
    if (!framework->updater_start(updater(), nullptr, 0)) return KELVO_UPDATER_START_FAILED;
    started = true;
    if (check) framework->check_in_background(updater());
    return KELVO_UPDATER_OK;
  });
}

int32_t kelvo_updater_tick(void) {
  return onMain([]() -> int32_t {
    if (!delegate || !delegate->pendingInstallation) return 0;
    KelvoUpdateDelegate& d = *delegate;
    if (d.pendingIsAutomatic) {
      if (!d.automaticallyInstalls) return 0;
      if (kelvo_native::system_uptime() < d.earliestInstallationTime) return 0;
    }
    if (!d.canRestart || !d.canRestart(true)) return 0;
    kelvo_update_block* block = d.take_pending_installation();
    d.publish_status(RESTARTING);
    framework->block_invoke(block);
    framework->block_release(block);
    return 0;
  });
}

int32_t kelvo_updater_check(void) {
  return onMain([]() -> int32_t {
    if (!ensureController()) return KELVO_UPDATER_UNAVAILABLE;
    framework->controller_check_for_updates(controller);
    return KELVO_UPDATER_OK;
  });
}

void kelvo_updater_cleanup(void) {}

}  // extern "C"
