// The GTK 3 / WebKitGTK 4.1 backend of the framework: the GtkApplication with single instance and
// deep links, the windows and their web views, the asset scheme and the command channel.
#include "host/webview/webview.hpp"
#include "host/webview/page_script.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace host::webview {
namespace detail {

namespace {

// serve_asset answers this scheme, and is_own_page and create_window build their URIs from
// asset_origin, so the scheme and the origin must agree.
constexpr const char* asset_scheme = "tesk";
constexpr const char* asset_origin = "tesk://localhost";
// The handler name must match the detail of the "script-message-received::tesk" signal connected
// in create_window.
constexpr const char* message_handler = "tesk";

// Runs `task` on the main thread: at once when called from the running event loop, otherwise
// queued to it (in order). Unlike g_main_context_invoke, this never runs the task on the calling
// thread when the loop has not started yet.
void post_to_main(std::function<void()> task) {
  GMainContext* context = g_main_context_default();
  // Owning the default context means this thread is iterating it right now, so running the task
  // inline keeps the order.
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  // Otherwise an idle source at default priority carries a heap copy of the task; it runs once
  // (G_SOURCE_REMOVE), and the destroy notify frees the copy, also when the source is destroyed
  // without running.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

std::vector<std::string> own_command_line() {
  // The file holds the arguments, each ended by a NUL. With "app\0--x\0" the loop yields "app" and
  // "--x"; the final NUL moves `start` to the end, so no empty argument is added. A last argument
  // without a NUL is still taken whole.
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
  // g_ascii_tolower changes only A to Z, so non-ASCII bytes of a UTF-8 argument pass unchanged.
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// Application identifiers are D-Bus names: letters, digits, '_' and '.'.
std::string application_id(std::string_view identifier) {
  std::string id;
  // Every other character, hyphens included, becomes '_': "org.example.my-app" gives
  // "org.example.my_app". A result GIO still rejects (a single element, an element starting with a
  // digit, too long) is replaced by the fixed identifier.
  for (char c : identifier) id += (g_ascii_isalnum(c) || c == '.' || c == '_') ? c : '_';
  if (!g_application_id_is_valid(id.c_str())) id = "com.kelvoaudio.tesk";
  return id;
}

}  // namespace

// Its address is the user data of every GTK and WebKit signal of its window, so it must not move
// or go away: AppImpl::windows holds it by unique_ptr, and on_window_destroy clears its pointers
// instead of removing it.
struct WindowState {
  WindowConfig config;
  // Null once the window is destroyed; find_window and emit skip such entries.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  unsigned generation = 0;  // counts page loads; answers for an earlier page are dropped
  // Per event name, the ids the page subscribed through the framework's listen command; emit
  // writes only into windows holding at least one id for the event.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  // Starts at 1 and is not reset when a new page clears `listeners`, so ids are not reused within
  // a window.
  std::uint64_t next_listener = 1;
  // The last primary press on the web view, from which a requested drag starts.
  bool pressed = false;
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
  // The owner, through which signal callbacks reach dispatch and live_windows.
  AppImpl* app = nullptr;
};

// The state shared by the Builder, Application, App, Window and Invoke handles through shared_ptr;
// shared_from_this lets callbacks that only hold a raw pointer make new handles.
struct AppImpl : std::enable_shared_from_this<AppImpl> {
  Config config;
  AssetTable assets;
  // The Content-Security-Policy sent with every asset, built in build from the configured one and
  // the asset table's script hash.
  std::string policy;
  // Managed state by type, filled by Builder::manage_erased and read by App::state_ptr.
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  InvokeHandler handler;
  SecondInstanceHandler on_second_instance;
  bool single_instance = false;
  bool deep_link = false;
  bool automation = false;
  std::vector<std::string> argv;
  // The deep links of this launch, taken from argv in build or from an Open request that arrives
  // before start; it stays empty while deep linking is off.
  std::optional<std::vector<std::string>> launch_links;

  GtkApplication* gtk = nullptr;
  // Until start has run, on_open and on_activate start the application instead of handling links
  // or presenting windows.
  bool started = false;
  int exit_status = 0;
  std::atomic<bool> loop_ended{false};  // set once `run`'s event loop has returned
  RunEventHandler on_event;
  std::vector<std::unique_ptr<WindowState>> windows;  // main thread only

  // live_windows mirrors the labels of live windows for threads other than the main one
  // (App::window); `windows` itself is touched only on the main thread.
  mutable std::mutex mutex;  // guards the two members below
  std::set<std::string, std::less<>> live_windows;
  std::vector<std::function<void(std::string)>> open_url_listeners;

  App handle() { return App(shared_from_this()); }

  // Only windows not yet destroyed match; with two windows of the same label the first is found.
  WindowState* find_window(std::string_view label) {
    for (auto& w : windows) {
      if (w->config.label == label && w->window) return w.get();
    }
    return nullptr;
  }

  std::vector<std::string> links_in(const std::vector<std::string>& args) const {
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

  // ---- answers and events (main thread)

  static void evaluate(WindowState& w, const std::string& script) {
    // Fire and forget: no callback is given, so an error in the script is not reported here.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static std::string literal(const json& value) {
    // Compact JSON, with invalid UTF-8 replaced instead of throwing; JSON text is a valid
    // JavaScript expression, so it is spliced into the script as it is.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }

  void answer(const std::string& label, unsigned generation, const json& id, bool ok, const json& value) {
    auto* w = find_window(label);
    // The answer is dropped when the window has gone or its page was replaced since the request
    // (another generation), so it never reaches a page that did not ask.
    if (!w || w->generation != generation) return;
    // The guard on window.__TESK_IPC__ keeps a page without the injected script from raising an
    // error.
    evaluate(*w, "window.__TESK_IPC__&&window.__TESK_IPC__.answer(" + literal(id) + "," +
                     (ok ? "true" : "false") + "," + literal(value) + ");");
  }

  void emit(const std::string& event, const json& payload) {
    for (auto& w : windows) {
      if (!w->window) continue;
      const auto it = w->listeners.find(event);
      // One evaluation per window with subscribers, whatever their number; the page's script hands
      // the event on to its listeners.
      if (it == w->listeners.end() || it->second.empty()) continue;
      evaluate(*w, "window.__TESK_IPC__&&window.__TESK_IPC__.emit(" + literal(json(event)) + "," +
                       literal(payload) + ");");
    }
  }

  // ---- commands

  bool granted(const std::string& label, std::string_view command) const {
    // Only a capability naming this very window label and listing the command grants it; with no
    // capabilities nothing is granted.
    return std::ranges::any_of(config.capabilities, [&](const Capability& c) {
      return c.window == label && c.commands.contains(command);
    });
  }

  void dispatch(WindowState& w, const std::string& message);
  void framework_command(WindowState& w, const Invoke& invoke);

  // ---- windows

  void create_window(const WindowConfig& config, WebKitWebContext* context);
  void start();
};

struct InvokeImpl {
  std::shared_ptr<AppImpl> app;
  std::string command;
  json args;
  std::string window;
  unsigned generation = 0;
  json id;
  std::atomic<bool> answered{false};

  void send(bool ok, json value) {
    // Only the first of resolve or reject counts, across threads too. The answer is built on the
    // main thread from copies, so an Invoke may be answered from any thread, even after its window
    // has gone.
    if (answered.exchange(true)) return;
    post_to_main([app = app, window = window, generation = generation, id = id, ok,
                  value = std::move(value)] { app->answer(window, generation, id, ok, value); });
  }
};

void AppImpl::dispatch(WindowState& w, const std::string& message) {
  // Parsed without exceptions: malformed JSON yields a discarded value, which fails is_object.
  // Such a request, or one lacking an id or a string cmd, is dropped without an answer.
  const json request = json::parse(message, nullptr, false);
  if (!request.is_object()) return;
  const auto id = request.find("id");
  const auto cmd = request.find("cmd");
  if (id == request.end() || cmd == request.end() || !cmd->is_string()) return;

  auto impl = std::make_shared<InvokeImpl>();
  impl->app = shared_from_this();
  impl->command = cmd->get<std::string>();
  const auto args = request.find("args");
  // A request without args gets an empty object.
  impl->args = args != request.end() ? *args : json::object();
  impl->window = w.config.label;
  // Recorded so that answer can drop the reply once the page has been replaced.
  impl->generation = w.generation;
  impl->id = *id;
  const Invoke invoke(impl);

  // Names beginning with "tesk:" reach only the framework's own commands, never the application's
  // handler.
  if (impl->command.starts_with("tesk:")) {
    framework_command(w, invoke);
    return;
  }
  // No exception may unwind into the window system's callbacks.
  try {
    // No handler, or a handler answering false, means the command is unknown.
    if (!handler || !handler(invoke)) invoke.reject(command_not_found(impl->command));
  } catch (const std::exception& error) {
    invoke.reject("command " + impl->command + " failed: " + error.what());
  } catch (...) {
    invoke.reject("command " + impl->command + " failed");
  }
}

void AppImpl::framework_command(WindowState& w, const Invoke& invoke) {
  using namespace commands;
  const std::string& name = invoke.command();
  static constexpr std::string_view known[] = {event_listen,           event_unlisten,
                                               window_start_dragging,  window_toggle_maximize,
                                               window_close,           window_minimize,
                                               window_set_size};
  // An unknown framework command is reported as not found before the capability check, so it never
  // reads as merely not allowed.
  if (std::ranges::find(known, std::string_view(name)) == std::end(known)) {
    invoke.reject(command_not_found(name));
    return;
  }
  if (!granted(w.config.label, name)) {
    invoke.reject(name + " not allowed on window " + w.config.label);
    return;
  }
  auto* window = GTK_WINDOW(w.window);

  if (name == event_listen) {
    auto event = arg<std::string>(invoke, "event");
    if (!event) return invoke.reject(event.error());
    // Each listen gets a new id, even for an event already listened to.
    const auto id = w.next_listener++;
    w.listeners[*event].insert(id);
    return invoke.resolve(id);
  }
  if (name == event_unlisten) {
    auto event = arg<std::string>(invoke, "event");
    if (!event) return invoke.reject(event.error());
    auto id = arg<std::uint64_t>(invoke, "id");
    if (!id) return invoke.reject(id.error());
    // Unlistening an id or event that was never subscribed still resolves.
    if (auto it = w.listeners.find(*event); it != w.listeners.end()) it->second.erase(*id);
    return invoke.resolve(nullptr);
  }
  if (name == window_start_dragging) {
    // A drag follows the pointer while its button is held; once released there is nothing to move.
    if (w.pressed) {
      // The drag starts from the recorded press, which is then cleared, so a second request for
      // the same press does nothing.
      gtk_window_begin_move_drag(window, static_cast<gint>(w.button), w.x_root, w.y_root, w.time);
      w.pressed = false;
    }
    return invoke.resolve(nullptr);
  }
  if (name == window_toggle_maximize) {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
    return invoke.resolve(nullptr);
  }
  if (name == window_close) {
    // The answer is queued before the window is asked to close.
    invoke.resolve(nullptr);
    gtk_window_close(window);
    return;
  }
  if (name == window_minimize) {
    gtk_window_iconify(window);
    return invoke.resolve(nullptr);
  }
  if (name == window_set_size) {
    auto width = arg<int>(invoke, "width");
    if (!width) return invoke.reject(width.error());
    auto height = arg<int>(invoke, "height");
    if (!height) return invoke.reject(height.error());
    gtk_window_resize(window, *width, *height);
    return invoke.resolve(nullptr);
  }
}

namespace {

// Answers every request of the asset scheme; `data` is the AppImpl registered in start.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Percent escapes are decoded; when g_uri_unescape_string returns null the path is empty and
  // index.html is served.
  char* unescaped = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  std::string path = unescaped ? unescaped : "";
  g_free(unescaped);
  if (path.empty() || path == "/") path = "/index.html";

  // A path the asset table does not hold is answered with status 404 and an empty body.
  auto body = app->assets.load(path);
  const bool found = body.has_value();
  std::string bytes = found ? std::move(*body) : std::string();
  // WebKit discards the response's content type once headers are set, so it goes in the headers.
  const std::string type = found ? content_type(path, bytes) : "text/plain; charset=utf-8";

  // The bytes are copied into a GBytes the stream reads from; the local references are dropped
  // after finishing, the response keeping what it still needs.
  auto* copy = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(copy);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The policy goes with every response, a 404 included.
  soup_message_headers_append(headers, "Content-Security-Policy", app->policy.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(bytes.size()).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(copy);
}

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(asset_origin) + "/");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Commands are served to the embedded page only, never to a page from elsewhere.
  if (!w->view || !is_own_page(webkit_web_view_get_uri(w->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // Only string messages are taken; the request is JSON text that dispatch parses.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string copy = text ? text : "";
  g_free(text);
  w->app->dispatch(*w, copy);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // At commit the new document has replaced the old one, so everything after this comes from the
  // new page.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: earlier subscriptions and pending answers belong to the page that has gone.
  ++w->generation;
  w->listeners.clear();
}

// The window shows the embedded page and nothing else: navigations and new windows that lead
// away from it are refused (outside links are opened by the application, in the user's browser).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Other decisions, such as responses, get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool blank = uri && (std::string_view(uri) == "about:blank" || std::string_view(uri) == "about:srcdoc");
  // Only a navigation to the own origin or to about:blank or about:srcdoc passes; a new-window
  // request is refused even for the own origin. Returning TRUE tells WebKit the decision was taken
  // here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || blank)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Only a single press of the primary button is recorded; a double or triple click
  // (GDK_2BUTTON_PRESS, GDK_3BUTTON_PRESS) leaves the earlier record. Root coordinates are
  // truncated to whole pixels.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->pressed = true;
    w->button = event->button;
    w->x_root = static_cast<gint>(event->x_root);
    w->y_root = static_cast<gint>(event->y_root);
    w->time = event->time;
  }
  // FALSE lets the event go on to the web view, so the page still sees the click.
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  // A release ends the press, so a drag requested afterwards does nothing.
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<WindowState*>(data)->pressed = false;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  {
    // Under the lock, since App::window reads live_windows from other threads.
    std::lock_guard lock(w->app->mutex);
    w->app->live_windows.erase(w->config.label);
  }
  // The pointers are cleared but the entry stays in `windows`, because the callbacks' user data
  // points at it.
  w->window = nullptr;
  w->view = nullptr;
  w->listeners.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // A page's window.close() becomes an ordinary close of its window.
  if (w->window) gtk_window_close(GTK_WINDOW(w->window));
}

#if KELVO_WEBVIEW_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  for (auto& w : app->windows) {
    // The session gets the first window that still has a view, or null when none has.
    if (w->view) return w->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Missing or unreadable parts stay 0: "2.4" gives 2.4.0 and "beta" gives 0.0.0.
  std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}
#endif

}  // namespace

void AppImpl::create_window(const WindowConfig& wc, WebKitWebContext* context) {
  auto state = std::make_unique<WindowState>();
  auto* w = state.get();
  w->config = wc;
  w->app = this;

  GtkWidget* window = gtk_application_window_new(gtk);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    // Set only when a minimum is configured; the other dimension then stays 0.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorated);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so it is in place before the page's own
  // scripts run.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(page_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::tesk", G_CALLBACK(on_script_message), w);
  // The registered name makes the page's window.webkit.messageHandlers.tesk post to
  // on_script_message.
  webkit_user_content_manager_register_script_message_handler(content, message_handler);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(content);
  // The page is written for the system's own web view and reads the platform from the user
  // agent; the host answers as that web view would.
  webkit_settings_set_user_agent(
      webkit_web_view_get_settings(view),
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)");
  w->view = view;
  // Every signal gets `w`, which stays valid because its unique_ptr is kept in `windows`.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), w);

  if (wc.overlay_title_bar) {
    // The page extends to the top edge and draws its own strip; the window's buttons float over
    // its right end.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    GtkWidget* buttons = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
    // An empty label as custom title leaves only the window buttons in the bar.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(buttons), gtk_label_new(nullptr));
    // Aligned to the end and top, the bar covers only the top right corner of the page.
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "headerbar { background: transparent; border: none; box-shadow: none; min-height: 0; }",
        -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(buttons), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // An empty title bar in place of the system's: nothing is drawn above the page.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider* flat = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        flat, "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }",
        -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(none), GTK_STYLE_PROVIDER(flat),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(flat);
    gtk_window_set_titlebar(GTK_WINDOW(window), none);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (wc.hidden_title) {
      GtkWidget* bar = gtk_header_bar_new();
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
      gtk_window_set_titlebar(GTK_WINDOW(window), bar);
    }
  }

  {
    std::lock_guard lock(mutex);
    // The label is live before the page loads, so App::window finds it during setup.
    live_windows.insert(wc.label);
  }
  windows.push_back(std::move(state));

  const std::string uri = std::string(asset_origin) + "/" +
                          (wc.url.starts_with("/") ? wc.url.substr(1) : wc.url);
  webkit_web_view_load_uri(view, uri.c_str());
  // Fullscreen and maximized are set before showing, so the window first appears in that state.
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.visible) {
    gtk_widget_show_all(window);
    if (wc.focused) gtk_window_present(GTK_WINDOW(window));
  } else {
    // A hidden window still shows its content, so it appears complete once Window::show shows the
    // window itself.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  }
}

// Creates the windows and runs the setup hook: once, on the main thread, inside the event loop.
void AppImpl::start() {
  // start is reached from command-line, open and activate; only the first call does anything.
  if (started) return;
  started = true;

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered on the default context before any window loads, so the first page can be served;
  // the scheme counts as secure and as CORS-enabled.
  webkit_web_context_register_uri_scheme(context, asset_scheme, serve_asset, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
#if KELVO_WEBVIEW_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  // Windows are created in configuration order.
  for (const auto& wc : config.windows) create_window(wc, context);

  App app = handle();
  if (setup) {
    // Setup runs once all windows exist; its failure ends the process with status 101, and no Exit
    // event is delivered.
    if (auto done = setup(app); !done) {
      std::fprintf(stderr, "error while setting up %s: %s\n", config.product_name.c_str(),
                   done.error().c_str());
      std::exit(101);
    }
  }
  // Ready comes only after a setup that succeeded.
  if (on_event) on_event(app, RunEvent::Ready);
}

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // A local command line is this process's own launch: the primary instance starts.
  if (!g_application_command_line_get_is_remote(command_line)) {
    app->start();
    return 0;
  }
  // A second launch: hand its arguments and working directory to the application.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // The arguments are copied before the GLib array is freed.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  // Without a handler the second launch is ignored; 0 is returned either way.
  if (app->on_second_instance) app->on_second_instance(app->handle(), std::move(args), cwd ? cwd : "");
  return 0;
}

// Links the system hands the application through the desktop's Open request.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  json uris = json::array();
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    // A null URI becomes an empty string, in both lists alike.
    uris.push_back(uri ? uri : "");
    links.emplace_back(uri ? uri : "");
    g_free(uri);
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
    // Listeners are copied under the lock and called outside it, so a listener may call
    // on_open_url without a deadlock.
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
    // Activating a running application presents each of its live windows.
    if (w->window) gtk_window_present(GTK_WINDOW(w->window));
  }
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  // The pointers point into `args`, which must outlive the result and stay unchanged; the null at
  // the end matches a C argv.
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Handles

void Window::unminimize() const {
  // Posted to the main thread, the window is looked up by label only then, so one closed meanwhile
  // makes this a no-op; once the loop has ended the task is dropped.
  app_->handle().run_on_main([app = app_, label = label_] {
    if (auto* w = app->find_window(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
  });
}

void Window::show() const {
  app_->handle().run_on_main([app = app_, label = label_] {
    if (auto* w = app->find_window(label)) gtk_widget_show(w->window);
  });
}

void Window::set_focus() const {
  app_->handle().run_on_main([app = app_, label = label_] {
    if (auto* w = app->find_window(label)) gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Window::toggle_maximize() const {
  app_->handle().run_on_main([app = app_, label = label_] {
    if (auto* w = app->find_window(label)) {
      auto* window = GTK_WINDOW(w->window);
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
    }
  });
}

void Window::close() const {
  app_->handle().run_on_main([app = app_, label = label_] {
    if (auto* w = app->find_window(label)) gtk_window_close(GTK_WINDOW(w->window));
  });
}

void App::emit(std::string_view event, json payload) const {
  // Posted to the main thread, where the windows and their listeners live.
  detail::post_to_main([impl = impl_, event = std::string(event), payload = std::move(payload)] {
    impl->emit(event, payload);
  });
}

std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  // Callable from any thread through live_windows; a label with no live window gives nothing.
  if (!impl_->live_windows.contains(label)) return std::nullopt;
  return Window(impl_, std::string(label));
}

void App::exit(int status) const {
  detail::post_to_main([impl = impl_, status] {
    // The status is stored before quitting, so Application::run returns it when it is not 0.
    impl->exit_status = status;
    if (impl->gtk) g_application_quit(G_APPLICATION(impl->gtk));
  });
}

bool App::run_on_main(std::function<void()> task) const {
  // After the loop has returned a queued task would never run, so it is refused with false.
  if (impl_->loop_ended) return false;
  detail::post_to_main(std::move(task));
  return true;
}

void* App::state_ptr(std::type_index type) const {
  const auto it = impl_->states.find(type);
  if (it == impl_->states.end()) {
    std::fprintf(stderr, "no managed state of type %s\n", type.name());
    // Asking for a type never managed aborts the process.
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

const std::string& Invoke::command() const { return impl_->command; }
const json& Invoke::args() const { return impl_->args; }
const std::string& Invoke::window() const { return impl_->window; }
App Invoke::app() const { return App(impl_->app); }
void Invoke::resolve(json value) const { impl_->send(true, std::move(value)); }
void Invoke::reject(json error) const { impl_->send(false, std::move(error)); }
void Invoke::answer(result<json> outcome) const {
  if (outcome) resolve(std::move(*outcome));
  else reject(std::move(outcome.error()));
}

// ---------------------------------------------------------------------------------------------
// Builder and Application

Builder::Builder() : impl_(std::make_shared<detail::AppImpl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance) {
  impl_->single_instance = true;
  impl_->on_second_instance = std::move(on_second_instance);
  return *this;
}

Builder& Builder::deep_link() {
  impl_->deep_link = true;
  return *this;
}

// A second state of the same type replaces the first.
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
  // The configured policy is joined with the hash of the asset table's script.
  impl->policy = policy_with_hash(impl->config.csp, impl->assets.script_hash());
  if (impl->config.windows.empty()) return std::unexpected("no window is configured");
  // With no args given, argv is read from /proc; if that too is empty, the product name is the
  // only argument.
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
  const bool unique = impl->single_instance && !impl->automation;
  // HANDLES_OPEN lets links from the desktop reach on_open; without uniqueness NON_UNIQUE keeps
  // each launch separate.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              G_APPLICATION_HANDLES_OPEN |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  impl->gtk = gtk_application_new(detail::application_id(impl->config.identifier).c_str(), flags);
  g_signal_connect(impl->gtk, "command-line", G_CALLBACK(detail::on_command_line), impl.get());
  g_signal_connect(impl->gtk, "open", G_CALLBACK(detail::on_open), impl.get());
  g_signal_connect(impl->gtk, "activate", G_CALLBACK(detail::on_activate), impl.get());

  if (unique) {
    GError* error = nullptr;
    // Registering now tells whether another instance already owns the identifier.
    if (!g_application_register(G_APPLICATION(impl->gtk), nullptr, &error)) {
      std::string text = error ? error->message : "the application could not be registered";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    if (g_application_get_is_remote(G_APPLICATION(impl->gtk))) {
      // Another instance runs: it receives this launch's arguments and working directory.
      auto argv = detail::c_argv(impl->argv);
      // Running as the remote instance sends this argv and working directory to the primary's
      // command-line handler; this process then ends with status 0.
      g_application_run(G_APPLICATION(impl->gtk), static_cast<int>(impl->argv.size()), argv.data());
      std::exit(0);
    }
  }
  return Application(impl);
}

int Application::run(RunEventHandler on_event) {
  impl_->on_event = std::move(on_event);
  // A request to terminate (the session ending, `kill`) quits like closing the window, so the
  // exit event is still delivered.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // The handler answers G_SOURCE_CONTINUE, so it stays installed and each further signal quits
    // again.
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          g_application_quit(G_APPLICATION(static_cast<detail::AppImpl*>(data)->gtk));
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  }
  auto argv = detail::c_argv(impl_->argv);
  const int status =
      g_application_run(G_APPLICATION(impl_->gtk), static_cast<int>(impl_->argv.size()), argv.data());
  // Set before the Exit event, so run_on_main refuses from then on.
  impl_->loop_ended = true;
  if (impl_->on_event) impl_->on_event(App(impl_), RunEvent::Exit);
  // A status set by App::exit that is not 0 wins; otherwise g_application_run's status is
  // returned.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

}  // namespace host::webview
