// Start-up: the framework configured with its plug-ins, the shared state, the setup step and the
// command handler; the application context built on its own thread; then the event loop.
#include "catalog/product_list.hpp"
#include "catalog/settings.hpp"
#include "context/context.hpp"
#include "host/webview/webview.hpp"
#include "installer/events.hpp"
#include "installer/process_hooks.hpp"
#include "installer/reclaim.hpp"
#include "installer/updater.hpp"
#include "native/updater.h"
#include "shell/commands.hpp"
#include "shell/startup.hpp"
#include "shell/shell.hpp"
#include "shell/url/url.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace app {
namespace {

namespace wv = host::webview;

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The link's text as the URL parser writes it, or the text itself when it is no URL (processing
// then answers it as invalid).
std::string normalised(const std::string& link) {
  auto parsed = url::parse(link);
  return parsed ? parsed->href() : link;
}

// Dispatches the links of one delivery that the bounds admit.
void start_deep_links(const wv::App& app, std::vector<std::string> links) {
  auto& state = app.state<AppState>();
  for (auto& link : admit_deep_links(state, std::move(links))) {
    Runtime::get().spawn(dispatch_deep_link(emitter(app), state, std::move(link)));
  }
}

// Links the system hands the running application: the JSON text of an array of URLs.
void on_deep_link_urls(const wv::App& app, const std::string& payload) {
  auto links = deep_links_from_notification(payload);
  if (!links) return;
  start_deep_links(app, std::move(*links));
}

// A second launch: bring the window forward and take over its links. The working directory is
// not used.
void on_second_instance(const wv::App& app, std::vector<std::string> args, std::string /*cwd*/) {
  if (auto window = app.window("main")) {
    window->unminimize();
    window->show();
    window->set_focus();
  }
  start_deep_links(app, deep_links_from_arguments(args));
}

wv::result<void> setup_application(wv::App& app) {
  // The catalogue is asked for first: the window and its web view exist, and the web process
  // starts and loads the page for several hundred milliseconds, by which time the answer is here.
  // Not sooner: the request's work would compete with the start of GTK and WebKit on the main
  // thread's path, and a second launch (which hands over and ends before this) asks for nothing.
  prefetch_catalog(app.state<AppState>().web_service, Runtime::get().executor());
  // The settings are read once, for the self-updater; nothing keeps them afterwards.
  updater::start(app_handle(app), load_settings());
  // Images and folders of a run that was killed are reclaimed in the background.
  Runtime::get().spawn(installer::reclaim_leftovers(app.state<AppState>().install_lock));
  if (auto launch_links = app.deep_link_current()) {
    std::vector<std::string> links;
    for (const auto& link : *launch_links) {
      if (link.size() <= DEEP_LINK_MAX_LENGTH) {
        links.push_back(normalised(link));
      } else {
        std::fprintf(stderr, "Kelvo Tesk: deep link dropped: %zu bytes, longer than %zu\n", link.size(),
                     DEEP_LINK_MAX_LENGTH);
      }
    }
    start_deep_links(app, std::move(links));
  }
  app.on_open_url([app](std::string payload) { on_deep_link_urls(app, payload); });
  return {};
}

// The exit event reaches the update bridge's clean-up; every other event keeps the framework's
// default handling.
void on_run_event(const wv::App&, wv::RunEvent event) {
  if (event == wv::RunEvent::Exit) kelvo_updater_cleanup();
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "Kelvo Tesk: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  context::AssetTable assets;
  std::optional<wv::Context> built;
  std::string error;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  auto built = run_inner(job->assets);
  if (built) {
    job->built = std::move(*built);
  } else {
    job->error = built.error();
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
wv::Context build_context_on_own_thread(context::AssetTable assets) {
  ContextJob job{assets, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_setname_np(thread, "kelvo-context");
  pthread_join(thread, nullptr);
  if (!job.built) fail("building the application context failed during creation: " + job.error);
  return std::move(*job.built);
}

}  // namespace

Emit emitter(const wv::App& app) {
  return [app](std::string_view event, json payload) { app.emit(event, std::move(payload)); };
}

installer::AppHandle app_handle(const wv::App& app) {
  return {emitter(app), [app](std::function<void()> work) { return app.run_on_main(std::move(work)); },
          [app](int status) { app.exit(status); }};
}

wv::result<wv::Context> run_inner(const context::AssetTable& assets) {
  auto built = context::build(assets);
  if (!built) return std::unexpected(built.error());
  return wv::Context{std::move(built->config), std::move(built->assets), std::move(built->default_window_icon)};
}

void run() {
  auto client = api::TeskApi::create(Runtime::get().executor());
  if (!client) fail("secure networking must initialise: " + client.error());
  wv::Builder builder;
  builder.single_instance(on_second_instance).deep_link();
  auto state = std::make_shared<AppState>(std::move(*client));
  builder.manage(std::move(state));
  builder.setup(setup_application).invoke_handler(dispatch_command);

  wv::Context context = build_context_on_own_thread(context::embedded_assets());
  auto application = builder.build(std::move(context));
  if (!application) fail("error while building Kelvo Tesk: " + application.error());
  // Events go to every window; a settings save re-initialises the self-updater.
  wire_process_hooks({.emit = [app = application->handle()](std::string_view event,
                                                           std::string_view payload) {
                        app.emit(event, json::parse(payload, nullptr, false));
                      },
                      .reinitialise_updater = updater::reinitialise});
  std::exit(application->run(on_run_event));
}

}  // namespace app

void run() { app::run(); }
