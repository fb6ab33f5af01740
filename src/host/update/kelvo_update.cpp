/* The update framework: the controller, its updater, the update cycles and the framework's windows.
 *
 * One cycle runs at a time. A cycle asks the delegate whether it may check, reads the feed, and
 * when the feed offers a version newer than the running one (or than a downloaded one waiting to
 * be installed):
 *   - a background check (scheduled every 24 hours while automatic checks are on, or asked for)
 *     downloads and verifies it only when automatic downloads are on, then hands the delegate a
 *     block that installs it now; whatever the delegate answers, an update handed over and not yet
 *     installed is installed when the process exits normally (without a relaunch). A background
 *     check shows no window.
 *   - the user-initiated check asks the user "A new version of <name> is available: <version>"
 *     (Install, Later); Install downloads, verifies and installs it and relaunches. It also tells
 *     the user "<name> is up to date." and shows its errors.
 * After an installation the delegate is asked whether to postpone the relaunch; the relaunch
 * starts the new bundle's executable once this process has ended, and ends this process through
 * its main loop: the default GApplication is quit, else the GTK main loop, else the process exits.
 *
 * Threads: the feed, the download and the installation run on a worker thread; every delegate
 * callback and every window happens on the main thread (the default GLib main context).
 *
 * Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) no window is shown: its text goes to
 * standard error as one line, and the question of a new version is answered "Install" only when
 * the environment variable KELVO_UPDATE_DIALOG_ANSWER is "install" (tests set it), else "Later". */
#include "host/update/kelvo_update.h"

#include "host/relaunch.hpp"
#include "host/update/update.hpp"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#define KELVO_EXPORT __attribute__((visibility("default")))

struct kelvo_update_block {
  std::atomic<int> references{1};
  bool invoked = false;
  std::function<void()> action;
};

struct kelvo_update_updater {
  kelvo_update_controller* controller;
};

namespace {

constexpr guint CHECK_INTERVAL_SECONDS = 24 * 60 * 60;

// A downloaded and verified archive waiting to be installed.
struct Staged {
  update::UniqueFd archive;
  std::string version;
  bool taken = false;  // an installation of it has begun (guarded by the controller's mutex)
};

}  // namespace

struct kelvo_update_controller {
  update::Bundle bundle;
  const kelvo_update_delegate* delegate = nullptr;
  kelvo_update_updater updater{this};
  // Main thread only.
  bool automatically_checks = false;
  bool automatically_downloads = false;
  bool started = false;
  bool cycle_running = false;
  // The staged update, shared with the worker and with the installation at exit.
  std::mutex mutex;
  std::shared_ptr<Staged> staged;
};

namespace {

kelvo_update_controller* exiting_controller = nullptr;

void run_on_main(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Later on the main thread, also when called there: an entry point returns before any callback.
void soon(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Work on a worker thread, its result handed to `done` on the main thread.
template <class Result>
void off_main(std::function<Result()> work, std::function<void(Result)> done) {
  std::thread([work = std::move(work), done = std::move(done)]() mutable {
    auto result = std::make_shared<Result>(work());
    run_on_main([done = std::move(done), result] { done(std::move(*result)); });
  }).detach();
}

kelvo_update_block* make_block(std::function<void()> action) {
  auto* block = new kelvo_update_block;
  block->action = std::move(action);
  return block;
}

// ---- the framework's windows -------------------------------------------------------------------

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == 0) && (wayland == nullptr || *wayland == 0)) return false;
  return gtk_init_check(nullptr, nullptr);
}

// A message window with the given buttons (response ids 0, 1, ...); `answer` gets the chosen one,
// or -1 when the window was closed otherwise.
void show_window(GtkMessageType type, const std::string& text, std::vector<const char*> buttons,
                 std::function<void(int)> answer) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Software Update");
  for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i], static_cast<int>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(buttons.size()) - 1);
  auto* callback = new std::function<void(int)>(std::move(answer));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                          (*static_cast<std::function<void(int)>*>(data))(response >= 0 ? response : -1);
                          gtk_widget_destroy(GTK_WIDGET(self));
                        }),
                        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
                        GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

void tell(GtkMessageType type, const std::string& text) {
  if (!has_display()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  show_window(type, text, {"OK"}, [](int) {});
}

void ask_install(const std::string& text, std::function<void(bool)> answer) {
  if (!has_display()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    const char* scripted = std::getenv("KELVO_UPDATE_DIALOG_ANSWER");
    answer(scripted != nullptr && std::string_view(scripted) == "install");
    return;
  }
  show_window(GTK_MESSAGE_QUESTION, text, {"Later", "Install"}, [answer = std::move(answer)](int chosen) { answer(chosen == 1); });
}

// ---- the cycle ---------------------------------------------------------------------------------

const kelvo_update_delegate& delegate_of(kelvo_update_controller* c) {
  static const kelvo_update_delegate none{};
  return c->delegate ? *c->delegate : none;
}

void finish_cycle(kelvo_update_controller* c) {
  c->cycle_running = false;
  const auto& d = delegate_of(c);
  if (d.did_finish_update_cycle) d.did_finish_update_cycle(d.self);
}

void abort_cycle(kelvo_update_controller* c, bool user, const std::string& message, bool finish = true) {
  if (user) tell(GTK_MESSAGE_ERROR, message);
  const auto& d = delegate_of(c);
  if (d.did_abort_with_error) d.did_abort_with_error(d.self, message.c_str());
  if (finish) finish_cycle(c);
}

void quit_process() {
  if (GApplication* app = g_application_get_default()) {
    g_application_quit(app);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    std::exit(EXIT_SUCCESS);
  }
}

// Starts the new bundle's executable (`executable`, relative to the bundle) once this process ends.
void relaunch(kelvo_update_controller* c, const std::filesystem::path& executable) {
  const auto& d = delegate_of(c);
  if (d.will_relaunch) d.will_relaunch(d.self);
  if (auto started = host::relaunch_after_exit(c->bundle.path / executable); !started) {
    const auto& dd = delegate_of(c);
    if (dd.did_abort_with_error) {
      dd.did_abort_with_error(dd.self, ("The new version could not be started: " + started.error() + ".").c_str());
    }
    return;
  }
  quit_process();
}

// Installs the staged update on the worker; then relaunches (the delegate may postpone that).
// `user` is set when a user-initiated cycle is still running and ends here.
void install_staged(kelvo_update_controller* c, bool user) {
  std::shared_ptr<Staged> staged;
  {
    std::lock_guard lock(c->mutex);
    if (!c->staged || c->staged->taken) return;
    staged = c->staged;
    staged->taken = true;
  }
  off_main<std::expected<std::filesystem::path, std::string>>(
      [c, staged] { return update::install(c->bundle, staged->archive.get(), staged->version); },
      [c, staged, user](std::expected<std::filesystem::path, std::string> installed) {
        {
          std::lock_guard lock(c->mutex);
          if (c->staged == staged) c->staged.reset();
        }
        if (!installed) {
          abort_cycle(c, user, installed.error(), user);
          return;
        }
        auto* block = make_block([c, executable = *installed] { relaunch(c, executable); });
        const auto& d = delegate_of(c);
        const bool postpone = d.should_postpone_relaunch && d.should_postpone_relaunch(d.self, block);
        if (!postpone) kelvo_update_block_invoke(block);
        kelvo_update_block_release(block);
        if (postpone && user) finish_cycle(c);
      });
}

void install_at_exit() {
  kelvo_update_controller* c = exiting_controller;
  std::shared_ptr<Staged> staged;
  {
    std::lock_guard lock(c->mutex);
    if (!c->staged || c->staged->taken) return;
    staged = c->staged;
    staged->taken = true;
  }
  if (auto installed = update::install(c->bundle, staged->archive.get(), staged->version); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
  }
}

void hand_over(kelvo_update_controller* c) {
  if (exiting_controller == nullptr) {
    exiting_controller = c;
    std::atexit(install_at_exit);
  }
  auto* block = make_block([c] { install_staged(c, false); });
  const auto& d = delegate_of(c);
  // Either answer keeps the installation at exit; a delegate that takes charge invokes the block.
  if (d.will_install_update_on_quit) d.will_install_update_on_quit(d.self, block);
  kelvo_update_block_release(block);
  finish_cycle(c);
}

void download(kelvo_update_controller* c, bool user, const update::Feed& feed) {
  const auto& d = delegate_of(c);
  if (d.will_download_update) d.will_download_update(d.self);
  off_main<std::expected<update::UniqueFd, std::string>>(
      [c, feed] { return update::download_verified(feed, c->bundle.public_key); },
      [c, user, version = feed.version](std::expected<update::UniqueFd, std::string> archive) {
        if (!archive) {
          abort_cycle(c, user, archive.error());
          return;
        }
        auto staged = std::make_shared<Staged>();
        staged->archive = std::move(*archive);
        staged->version = version;
        {
          std::lock_guard lock(c->mutex);
          if (c->staged && c->staged->taken) {
            // An installation of an earlier download is under way; this one is not needed.
            finish_cycle(c);
            return;
          }
          c->staged = staged;
        }
        if (user) {
          install_staged(c, true);
        } else {
          hand_over(c);
        }
      });
}

void found_feed(kelvo_update_controller* c, kelvo_update_check_kind kind, std::expected<update::Feed, std::string> feed) {
  const bool user = kind == KELVO_UPDATE_CHECK_USER_INITIATED;
  if (!feed) {
    abort_cycle(c, user, feed.error());
    return;
  }
  std::string baseline = c->bundle.version;
  if (!user) {
    std::lock_guard lock(c->mutex);
    if (c->staged && update::is_newer(c->staged->version, baseline)) baseline = c->staged->version;
  }
  if (!update::is_newer(feed->version, baseline)) {
    if (user) tell(GTK_MESSAGE_INFO, c->bundle.name + " is up to date.");
    finish_cycle(c);
    return;
  }
  const auto& d = delegate_of(c);
  if (d.did_find_valid_update) d.did_find_valid_update(d.self, feed->version.c_str());
  if (user) {
    ask_install("A new version of " + c->bundle.name + " is available: " + feed->version,
                [c, offered = *feed](bool install) {
                  if (install) {
                    download(c, true, offered);
                  } else {
                    finish_cycle(c);
                  }
                });
  } else if (kind == KELVO_UPDATE_CHECK_BACKGROUND && c->automatically_downloads) {
    download(c, false, *feed);
  } else {
    finish_cycle(c);
  }
}

void start_cycle(kelvo_update_controller* c, kelvo_update_check_kind kind) {
  if (c->cycle_running) return;
  c->cycle_running = true;
  soon([c, kind] {
    const auto& d = delegate_of(c);
    if (d.may_perform_check && !d.may_perform_check(d.self, kind)) {
      finish_cycle(c);
      return;
    }
    off_main<std::expected<update::Feed, std::string>>([url = c->bundle.feed_url] { return update::fetch_feed(url); },
                                                       [c, kind](auto feed) { found_feed(c, kind, std::move(feed)); });
  });
}

}  // namespace

extern "C" {

KELVO_EXPORT void kelvo_update_block_retain(kelvo_update_block* block) {
  if (block) block->references.fetch_add(1);
}

KELVO_EXPORT void kelvo_update_block_release(kelvo_update_block* block) {
  if (block && block->references.fetch_sub(1) == 1) delete block;
}

KELVO_EXPORT void kelvo_update_block_invoke(kelvo_update_block* block) {
  if (!block || block->invoked) return;
  block->invoked = true;
  block->action();
}

KELVO_EXPORT kelvo_update_controller* kelvo_update_standard_controller_create(bool start_updater,
                                                                            const kelvo_update_delegate* updater_delegate,
                                                                            const void* user_driver_delegate) {
  if (user_driver_delegate != nullptr) return nullptr;
  auto bundle = update::running_bundle();
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().c_str());
    return nullptr;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  auto* controller = new kelvo_update_controller;
  controller->bundle = std::move(*bundle);
  controller->delegate = updater_delegate;
  if (start_updater) kelvo_update_updater_start(&controller->updater, nullptr, 0);
  return controller;
}

KELVO_EXPORT kelvo_update_updater* kelvo_update_controller_updater(kelvo_update_controller* controller) {
  return controller ? &controller->updater : nullptr;
}

KELVO_EXPORT void kelvo_update_controller_check_for_updates(kelvo_update_controller* controller) {
  if (controller) start_cycle(controller, KELVO_UPDATE_CHECK_USER_INITIATED);
}

KELVO_EXPORT void kelvo_update_updater_set_automatically_checks(kelvo_update_updater* updater, bool on) {
  if (updater) updater->controller->automatically_checks = on;
}

KELVO_EXPORT void kelvo_update_updater_set_automatically_downloads(kelvo_update_updater* updater, bool on) {
  if (updater) updater->controller->automatically_downloads = on;
}

KELVO_EXPORT bool kelvo_update_updater_start(kelvo_update_updater* updater, char* error, size_t error_size) {
  if (updater == nullptr) {
    if (error && error_size > 0) std::snprintf(error, error_size, "%s", "There is no updater to start.");
    return false;
  }
  auto* c = updater->controller;
  if (c->started) return true;
  c->started = true;
  g_timeout_add_seconds(
      CHECK_INTERVAL_SECONDS,
      [](gpointer data) -> gboolean {
        auto* controller = static_cast<kelvo_update_controller*>(data);
        if (controller->automatically_checks) start_cycle(controller, KELVO_UPDATE_CHECK_BACKGROUND);
        return G_SOURCE_CONTINUE;
      },
      c);
  return true;
}

KELVO_EXPORT void kelvo_update_updater_check_in_background(kelvo_update_updater* updater) {
  if (updater) start_cycle(updater->controller, KELVO_UPDATE_CHECK_BACKGROUND);
}

}  // extern "C"
