// The framework's inner state, shared by the files of its GTK 3 / WebKitGTK 4.1 backend: the
// application's lifecycle (lifecycle.cpp), its windows (windows.cpp), the command channel
// (commands.cpp) and the asset scheme (asset_scheme.cpp). Not part of the public header.
#pragma once

#include "host/webview/webview.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace host::webview::detail {

inline constexpr const char* asset_scheme = "tesk";
inline constexpr const char* asset_origin = "tesk://localhost";
inline constexpr const char* message_handler = "tesk";

// Runs `task` on the main thread: at once when called from the running event loop, otherwise
// queued to it (in order). Unlike g_main_context_invoke, this never runs the task on the calling
// thread when the loop has not started yet.
void post_to_main(std::function<void()> task);

struct WindowState {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  unsigned generation = 0;  // counts page loads; answers for an earlier page are dropped
  std::string channel_key;  // begins every message of the injected script (see page_script.hpp)
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  std::uint64_t next_listener = 1;
  // The last primary press on the web view, from which a requested drag starts.
  bool pressed = false;
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
  AppImpl* app = nullptr;
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  Config config;
  AssetTable assets;
  Icon default_window_icon;
  std::string policy;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  InvokeHandler handler;
  SecondInstanceHandler on_second_instance;
  bool single_instance = false;
  bool deep_link = false;
  bool automation = false;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> launch_links;

  // The application on the session bus: its name makes the single instance, and a second launch
  // hands it its command line. A plain GApplication: GTK's own application class would add
  // synchronous session-manager and inhibit-portal look-ups to every start, for features the
  // windows do not use. Each window holds the application while it exists.
  GApplication* application = nullptr;
  bool started = false;
  int exit_status = 0;
  std::atomic<bool> loop_ended{false};  // set once `run`'s event loop has returned
  RunEventHandler on_event;
  std::vector<std::unique_ptr<WindowState>> windows;  // main thread only

  mutable std::mutex mutex;  // guards the two members below
  std::set<std::string, std::less<>> live_windows;
  std::vector<std::function<void(std::string)>> open_url_listeners;

  App handle() { return App(shared_from_this()); }

  WindowState* find_window(std::string_view label) {
    for (auto& w : windows) {
      if (w->config.label == label && w->window) return w.get();
    }
    return nullptr;
  }

  // The arguments (after the program path) that are links of the configured schemes.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

  // ---- answers and events (main thread)
  // The script answering a command (see answer_script), run in the window if it still shows the
  // page that asked.
  void answer(const std::string& label, unsigned generation, const std::string& script);
  // `payload` is the JSON text of the event's payload.
  void emit(const std::string& event, const std::string& payload);

  // ---- commands
  bool granted(const std::string& label, std::string_view command) const;
  void dispatch(WindowState& w, const std::string& message);
  void framework_command(WindowState& w, const Invoke& invoke);

  // ---- windows
  void create_window(const WindowConfig& config, WebKitWebContext* context);

  // ---- lifecycle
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

  void send(bool ok, json value);
};

// ---- asset scheme

// Serves the asset table under the secure scheme to every web view of `context`.
void register_asset_scheme(WebKitWebContext* context, AppImpl* app);
// Whether `uri` is a page of the embedded origin.
bool is_own_page(const char* uri);

// ---- command channel

// The page's `{id, cmd, args}` message from the window whose state is `window_state`.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer window_state);

}  // namespace host::webview::detail
