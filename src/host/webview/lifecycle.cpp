// The application's lifecycle: the GApplication with single instance and deep links, start-up
// (asset scheme, automation, windows, setup hook), the event loop and the end of the run.
#include "host/relaunch.hpp"
#include "host/webview/app_impl.hpp"
#include "host/webview/glib_ptr.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <csignal>

#include <glib-unix.h>

namespace host::webview {
namespace detail {

void post_to_main(std::function<void()> task) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  const GOwned<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), context);
}

namespace {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// Application identifiers are D-Bus names: letters, digits, '_' and '.'.
std::string application_id(std::string_view identifier) {
  std::string id;
  for (char c : identifier) id += (g_ascii_isalnum(c) || c == '.' || c == '_') ? c : '_';
  if (!g_application_id_is_valid(id.c_str())) id = "com.kelvoaudio.tesk";
  return id;
}

// How long a new version waits for the one it succeeds to end and let the name go: the old one
// has closed everything when the new one starts, so only a bus that is slow to see it takes long.
constexpr auto SUCCESSION_LIMIT = std::chrono::seconds(20);

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000,
                                     nullptr, nullptr);
}

// Whether `name` is owned by a connection of `predecessor`'s, which may outlive its process until the
// bus has seen the end. The bus names the owner's process by id only: a running process with that
// id that started at another time is someone else.
bool held_by(GDBusConnection* bus, const char* name, const host::ProcessOwner& predecessor) {
  const GOwned<GVariant, g_variant_unref> owner(call_bus(bus, "GetNameOwner", g_variant_new("(s)", name), "(s)"));
  if (!owner) return false;  // nobody owns it
  const gchar* connection = nullptr;
  g_variant_get(owner.get(), "(&s)", &connection);
  const GOwned<GVariant, g_variant_unref> process(
      call_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", connection), "(u)"));
  if (!process) return false;  // the owner has just gone
  guint32 pid = 0;
  g_variant_get(process.get(), "(u)", &pid);
  if (static_cast<int>(pid) != predecessor.pid) return false;
  const auto started = host::start_time(predecessor.pid);
  return !started || *started == predecessor.started;
}

// Waits, within SUCCESSION_LIMIT, until `predecessor` has ended and no connection of its owns the
// application's `name`. Registered sooner, this process would find the name taken, hand its start
// to the process that is ending and exit with it: no instance would be left. True once the name is
// free of it, false when it still holds it at the limit.
bool await_succession(const std::string& name, const host::ProcessOwner& predecessor) {
  const auto deadline = std::chrono::steady_clock::now() + SUCCESSION_LIMIT;
  host::await_end(predecessor, deadline);
  const GOwned<GDBusConnection, g_object_unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return true;  // the registration says why there is no bus
  // Changes of the name's owner wake the wait; subscribed before the first look, none is missed.
  const GOwned<GMainContext, g_main_context_unref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  bool changed = false;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        *static_cast<bool*>(data) = true;
      },
      &changed, nullptr);
  bool held = false;
  while ((held = held_by(bus.get(), name.c_str(), predecessor))) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bool late = false;
    const GOwned<GSource, g_source_unref> timer(g_timeout_source_new(static_cast<guint>(left.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer.get(), context.get());
    changed = false;
    while (!changed && !late) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
  }
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  g_main_context_pop_thread_default(context.get());
  return !held;
}

#if KELVO_WEBVIEW_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  for (auto& w : app->windows) {
    if (w->view) return w->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}
#endif

}  // namespace

std::vector<std::string> AppImpl::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto text = lower(args[i]);
    for (const auto& scheme : config.deep_link_schemes) {
      if (text.starts_with(lower(scheme) + ":")) {
        links.push_back(args[i]);
        break;
      }
    }
  }
  return links;
}

// Creates the windows and runs the setup hook: once, on the main thread, inside the event loop.
void AppImpl::start() {
  if (started) return;
  started = true;

  WebKitWebContext* context = webkit_web_context_get_default();
  // The window shows one local page, served from memory: none of a browser's memory or disk caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context, this);
#if KELVO_WEBVIEW_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  for (const auto& wc : config.windows) create_window(wc, context);

  App app = handle();
  if (setup) {
    if (auto done = setup(app); !done) {
      std::fprintf(stderr, "error while setting up %s: %s\n", config.product_name.c_str(),
                   done.error().c_str());
      std::exit(101);
    }
  }
  if (on_event) on_event(app, RunEvent::Ready);
}

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) {
    app->start();
    return 0;
  }
  // A second launch: hand its arguments and working directory to the application.
  gint argc = 0;
  const GOwned<gchar*, g_strfreev> argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args(argv.get(), argv.get() + argc);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (app->on_second_instance) app->on_second_instance(app->handle(), std::move(args), cwd ? cwd : "");
  return 0;
}

// Links the system hands the application through the desktop's Open request.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  json uris = json::array();
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    const GCharPtr uri(g_file_get_uri(files[i]));
    uris.push_back(uri ? uri.get() : "");
    links.emplace_back(uri ? uri.get() : "");
  }
  if (!app->started) {
    // Launched to open links: they are the launch links.
    if (app->deep_link && !links.empty()) app->launch_links = links;
    app->start();
    return;
  }
  std::vector<std::function<void(std::string)>> listeners;
  {
    std::lock_guard lock(app->mutex);
    listeners = app->open_url_listeners;
  }
  const std::string payload = uris.dump();
  for (auto& listener : listeners) listener(payload);
}

void on_activate(GApplication*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (!app->started) {
    app->start();
    return;
  }
  for (auto& w : app->windows) {
    if (w->window) gtk_window_present(GTK_WINDOW(w->window));
  }
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace
}  // namespace detail

void App::exit(int status) const {
  detail::post_to_main([impl = impl_, status] {
    impl->exit_status = status;
    if (impl->application) g_application_quit(impl->application);
  });
}

bool App::run_on_main(std::function<void()> task) const {
  if (impl_->loop_ended) return false;
  detail::post_to_main(std::move(task));
  return true;
}

void* App::state_ptr(std::type_index type) const {
  const auto it = impl_->states.find(type);
  if (it == impl_->states.end()) {
    std::fprintf(stderr, "no managed state of type %s\n", type.name());
    std::abort();
  }
  return it->second.get();
}

std::optional<std::vector<std::string>> App::deep_link_current() const {
  return impl_->launch_links;
}

void App::on_open_url(std::function<void(std::string payload)> listener) const {
  std::lock_guard lock(impl_->mutex);
  impl_->open_url_listeners.push_back(std::move(listener));
}

// ---------------------------------------------------------------------------------------------
// Builder and Application

Builder::Builder() : impl_(std::make_shared<detail::AppImpl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance) {
  impl_->single_instance = true;
  // The session bus carries the single instance. Its connection is opened now, on GLib's worker,
  // while the rest of the start-up runs; registering then finds it made.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, nullptr, nullptr);
  impl_->on_second_instance = std::move(on_second_instance);
  return *this;
}

Builder& Builder::deep_link() {
  impl_->deep_link = true;
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  impl_->states[type] = std::move(state);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}

Builder& Builder::args(std::vector<std::string> argv) {
  impl_->argv = std::move(argv);
  return *this;
}

result<Application> Builder::build(Context context) {
  auto impl = impl_;
  impl->config = std::move(context.config);
  impl->assets = std::move(context.assets);
  impl->default_window_icon = std::move(context.default_window_icon);
  impl->policy = policy_with_hash(impl->config.csp, impl->assets.script_hash());
  if (impl->config.windows.empty()) return std::unexpected("no window is configured");
  if (impl->argv.empty()) impl->argv = detail::own_command_line();
  if (impl->argv.empty()) impl->argv.push_back(impl->config.product_name);

#if KELVO_WEBVIEW_AUTOMATION
  impl->automation = std::ranges::find(impl->argv, "--automation") != impl->argv.end();
#endif
  if (impl->deep_link) {
    auto links = impl->links_in(impl->argv);
    if (!links.empty()) impl->launch_links = std::move(links);
  }

  // Without single instance (or under automation, where the driver starts its own copy) every
  // launch is its own instance.
  bool unique = impl->single_instance && !impl->automation;
  const std::string name = detail::application_id(impl->config.identifier);
  // A new version started by its predecessor's update never hands its start to the process that
  // is ending: it takes the name once that one has let it go, and runs on its own should it not.
  if (const auto predecessor = host::predecessor(); unique && predecessor) {
    unique = detail::await_succession(name, *predecessor);
  }
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  impl->application = g_application_new(name.c_str(), flags);
  // GTK starts in the primary instance only: a second launch just hands over its arguments. The
  // windows' class (WM_CLASS, both parts) is the application identifier, which is the desktop
  // entry's StartupWMClass, so window lists show the entry's name and icon for them.
  g_signal_connect(impl->application, "startup", G_CALLBACK(+[](GApplication* application, gpointer) {
                     const char* id = g_application_get_application_id(application);
                     g_set_prgname(id);
                     gtk_init(nullptr, nullptr);
                     // After gtk_init, which sets the class from the program name, capitalised.
                     gdk_set_program_class(id);
                   }),
                   nullptr);
  g_signal_connect(impl->application, "command-line", G_CALLBACK(detail::on_command_line), impl.get());
  g_signal_connect(impl->application, "open", G_CALLBACK(detail::on_open), impl.get());
  g_signal_connect(impl->application, "activate", G_CALLBACK(detail::on_activate), impl.get());

  if (unique) {
    GError* raw_error = nullptr;
    const bool registered = g_application_register(impl->application, nullptr, &raw_error);
    const detail::GOwned<GError, g_error_free> error(raw_error);
    if (!registered) {
      return std::unexpected(std::string(error ? error->message : "the application could not be registered"));
    }
    if (g_application_get_is_remote(impl->application)) {
      // Another instance runs: it receives this launch's arguments and working directory.
      auto argv = detail::c_argv(impl->argv);
      g_application_run(impl->application, static_cast<int>(impl->argv.size()), argv.data());
      std::exit(0);
    }
  }
  return Application(impl);
}

void map_only_loaded_code() {
  // Deciding whether the web process may hand over its frames as DMA-BUF buffers is the one step
  // that starts EGL here, and EGL's vendor writes its GL dispatch stubs into an executable page.
  // With acceleration off the frames come as shared memory whatever is decided.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  // The engine's compilers reserve a 1 GiB writable executable region when it starts; its
  // interpreter runs from the library's own pages. This process's options only: the web process
  // keeps its compilers for the page.
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
}

int Application::run(RunEventHandler on_event) {
  impl_->on_event = std::move(on_event);
  // A request to terminate (the session ending, `kill`) quits like closing the window, so the
  // exit event is still delivered.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          g_application_quit(static_cast<detail::AppImpl*>(data)->application);
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  }
  auto argv = detail::c_argv(impl_->argv);
  const int status = g_application_run(impl_->application, static_cast<int>(impl_->argv.size()), argv.data());
  impl_->loop_ended = true;
  if (impl_->on_event) impl_->on_event(App(impl_), RunEvent::Exit);
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

}  // namespace host::webview
