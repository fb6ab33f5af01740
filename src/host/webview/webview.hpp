// Our desktop web-view application framework: one process, windows hosting a web view, a page
// served from an embedded table of Brotli-compressed assets under a content-security policy, named
// commands invoked from the page with JSON arguments and answers, events emitted to the page,
// managed application state, a single running instance and deep links of the application's own
// URL scheme. Built on GTK 3 and WebKitGTK 4.1; nothing of either leaks through this header.
//
// Threads: the main thread runs the event loop and owns every window and web view. Commands reach
// the handler on the main thread. Everything else here (`App::emit`, `Invoke::resolve`, the window
// requests of `Window`, `App::exit`, `App::run_on_main`) may be called from any thread: the work is
// posted to the main thread.
//
// The page's side: before the page's own scripts run, the framework injects a script defining
// `window.__TESK__` with `invoke(cmd, args)`, `listen(event, handler)`, `startDragging()` and
// `toggleMaximize()`; elements carrying `data-tesk-drag-region` move the window on a primary-button
// press and toggle maximising on a double click.
//
// The page is served from the secure scheme "tesk" at the origin "tesk://localhost" (a secure
// context; module scripts load); every response carries its Content-Type and the policy; a path
// not in the table answers 404. The window shows that page only: navigations elsewhere are refused
// and only that page's requests reach the commands.
//
// Development builds (KELVO_PRODUCTION off) accept `--automation` on the command line: WebKit
// automation is enabled for WebKitWebDriver, which then drives the real window, and the single
// instance is skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace host::webview {

using json = nlohmann::ordered_json;

// Failures are values carrying a user-presentable English text.
template <class T>
using result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Configuration

// One window, created when the event loop reports that it is ready.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the asset table, relative to the page origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  // The title text is not drawn (the window still carries it for the task switcher).
  bool hidden_title = false;
  // The title bar gives way to the page, which draws its own strip with drag regions; the
  // window's buttons stay.
  bool overlay_title_bar = false;
};

// The framework's own commands, which the page reaches through `window.__TESK__` (`listen`,
// `startDragging`, `toggleMaximize`) or by name through `invoke`. They are served only to windows
// whose capability grants them.
namespace commands {
inline constexpr std::string_view event_listen = "tesk:event|listen";
inline constexpr std::string_view event_unlisten = "tesk:event|unlisten";
inline constexpr std::string_view window_start_dragging = "tesk:window|start_dragging";
inline constexpr std::string_view window_toggle_maximize = "tesk:window|internal_toggle_maximize";
inline constexpr std::string_view window_close = "tesk:window|close";
inline constexpr std::string_view window_minimize = "tesk:window|minimize";
inline constexpr std::string_view window_set_size = "tesk:window|set_size";
}  // namespace commands

// A grant of framework commands to the window whose label is exactly `window`.
struct Capability {
  std::string window = "main";
  std::set<std::string, std::less<>> commands;
};

// The framework's default grant for a window: event listen/unlisten and the maximise toggle that
// a double click on a drag region uses. Starting a window drag is a further permission.
inline Capability default_capability(std::string window = "main") {
  return Capability{std::move(window),
                    {std::string(commands::event_listen), std::string(commands::event_unlisten),
                     std::string(commands::window_toggle_maximize)}};
}

// Everything about the application that is fixed before the first window opens.
struct Config {
  std::string product_name;
  std::string version;
  // Reverse-DNS identifier ("com.kelvoaudio.tesk"); the single-instance name is derived from it.
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The page's content-security policy; the asset table's script hash is added to its script
  // sources when served.
  std::string csp;
  std::vector<Capability> capabilities;
  // URL schemes the deep-link plug-in answers ("kelvotesk").
  std::vector<std::string> deep_link_schemes;
};

// ---------------------------------------------------------------------------------------------
// Embedded assets

// One embedded file: the absolute path under which the page requests it and its bytes as
// compressed with Brotli at build time.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// Exact-match map from request path to compressed bytes, plus the script hash the policy admits.
// The build generates one with `kelvo_webview_assets()` (see this folder's CMakeLists.txt).
class AssetTable {
 public:
  AssetTable() = default;
  // `entries` need not be sorted; `script_hash` is a policy source such as "'sha256-...'" or empty.
  AssetTable(std::vector<Asset> entries, std::string script_hash);

  std::optional<Asset> find(std::string_view path) const;
  // The decompressed bytes of `path`; an error for an unknown path or a corrupt entry.
  result<std::string> load(std::string_view path) const;
  const std::string& script_hash() const { return script_hash_; }
  const std::vector<Asset>& entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;  // sorted by path
  std::string script_hash_;
};

// The content type the framework sends for a path (by its extension, images by their bytes).
std::string content_type(std::string_view path, std::string_view body);

// The policy as served: `csp` with `script_hash` added to the script sources ("script-src" when
// present, otherwise a new "script-src" made of the "default-src" sources and the hash).
std::string policy_with_hash(std::string_view csp, std::string_view script_hash);

// An image as rows of RGBA pixels, 8 bits a channel: width * height * 4 bytes.
struct Icon {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the application hands to `Builder::build`.
struct Context {
  Config config;
  AssetTable assets;
  // Shown by every window (in its title bar, the window list and the task switcher); none when
  // empty.
  Icon default_window_icon = {};
};

// ---------------------------------------------------------------------------------------------
// Handles

class App;
namespace detail {
struct AppImpl;
struct InvokeImpl;
}  // namespace detail

// A window by label. Requests are posted to the main thread and not awaited; their outcome is
// ignored by design (a window that has gone away takes no request).
class Window {
 public:
  const std::string& label() const { return label_; }
  void unminimize() const;
  void show() const;
  void set_focus() const;
  void toggle_maximize() const;
  void close() const;

 private:
  friend class App;
  Window(std::shared_ptr<detail::AppImpl> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppImpl> app_;
  std::string label_;
};

// The running application. Cheap to copy; every copy names the same application.
class App {
 public:
  // Emits `event` with `payload` to every window; listeners receive {event, payload}.
  void emit(std::string_view event, json payload) const;
  // The window with this label, when it exists.
  std::optional<Window> window(std::string_view label) const;
  // Asks the event loop to end; `Application::run` then returns `status`.
  void exit(int status) const;
  // Runs `task` on the main thread (at once when called there). False, and the task is dropped,
  // once the event loop has ended.
  bool run_on_main(std::function<void()> task) const;

  // Managed state registered with `Builder::manage`; aborts when none of that type exists (a
  // programming error, found at the first launch).
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_ptr(typeid(T)));
  }

  // The deep-link plug-in: the links of the configured schemes the process was launched with, and
  // a subscription to links the system hands the running application later. The listener runs on
  // the main thread with the JSON text of an array of URL strings.
  std::optional<std::vector<std::string>> deep_link_current() const;
  void on_open_url(std::function<void(std::string payload)> listener) const;

 private:
  friend struct detail::AppImpl;
  friend class Builder;
  friend class Application;
  friend class Invoke;
  explicit App(std::shared_ptr<detail::AppImpl> impl) : impl_(std::move(impl)) {}
  void* state_ptr(std::type_index type) const;
  std::shared_ptr<detail::AppImpl> impl_;
};

// One request from the page and its answer channel. Copyable; all copies share the channel, which
// answers once (later answers are dropped). Answering may happen from any thread; a request that
// is dropped without an answer leaves the page's promise pending.
class Invoke {
 public:
  const std::string& command() const;
  const json& args() const;
  const std::string& window() const;
  App app() const;

  void resolve(json value) const;
  void reject(json error) const;
  // Answers with the value, or rejects with the error text.
  void answer(result<json> outcome) const;

 private:
  friend struct detail::AppImpl;
  explicit Invoke(std::shared_ptr<detail::InvokeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::InvokeImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Argument decoding helpers for command handlers

// The rejection for an argument that is missing or mistyped: names the key and the command,
// followed by the decoder's message.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);
// The rejection for a command name nobody handles.
std::string command_not_found(std::string_view command);

// Decodes the argument `key` of the request as T (std::string, bool, integral, floating point,
// json, json::object_t). Missing key, wrong JSON type or a non-object argument: an `invalid_args`
// text. Other keys are ignored.
template <class T>
result<T> arg(const Invoke& invoke, std::string_view key);

// The same over a bare JSON value (for decoders outside a request).
template <class T>
result<T> arg(std::string_view command, const json& args, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Building and running

enum class RunEvent {
  Ready,  // the event loop runs, the windows exist, the setup hook has returned
  Exit,   // the last event before `run` returns
};

using SetupHook = std::function<result<void>(App&)>;
// Called on the main thread for every command that is not the framework's own. Returns true when
// it handled the command (answering now or later, from any thread); false: the framework rejects
// the call with `command_not_found`. An exception it lets escape rejects the call.
using InvokeHandler = std::function<bool(const Invoke&)>;
// A second launch: its whole argument list (program path first) and its working directory. Called
// on the main thread; post longer work to the application's own run-time.
using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
using RunEventHandler = std::function<void(const App&, RunEvent)>;

class Application;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // The single-instance plug-in: a second launch hands its arguments and working directory to the
  // running instance and exits with status 0 during `build`. Without it, every launch is its own
  // instance. A new version started by host::relaunch_after_exit is no second launch of the
  // instance it succeeds: `build` waits (bounded) until that process has ended and its name is free.
  Builder& single_instance(SecondInstanceHandler on_second_instance);
  // The deep-link plug-in (schemes from the configuration).
  Builder& deep_link();
  // Managed state, looked up by its type with `App::state<T>()`; lives until the process ends.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::move(state)));
  }
  // Runs once on the main thread after the windows are created, before any command is served.
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Process arguments (program path first); by default the process's own command line.
  Builder& args(std::vector<std::string> argv);

  // Builds the application. When the single-instance plug-in finds a running instance, this hands
  // the launch over and ends the process with status 0 without returning.
  result<Application> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppImpl> impl_;
};

class Application {
 public:
  App handle() const { return App(impl_); }
  // Runs the event loop until the application exits; returns the exit status.
  int run(RunEventHandler on_event = {});

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<detail::AppImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::AppImpl> impl_;
};

// Keeps every piece of code this process runs in the files it loaded: the script engine that
// carries the page's messages interprets them rather than compiling them into writable executable
// memory, and the view never starts the GL stack in this process (whose dispatch stubs are written
// into such memory; the page is drawn in software either way). A process that another trusts by the
// code it maps calls this first, before any thread starts: it sets this process's environment, which
// the web process inherits.
void map_only_loaded_code();

// ---------------------------------------------------------------------------------------------
// Template definitions

namespace detail {
std::string json_type_phrase(const json& value);
}  // namespace detail

template <class T>
result<T> arg(std::string_view command, const json& args, std::string_view key) {
  if (!args.is_object()) {
    return std::unexpected(invalid_args(command, key,
        "invalid type: " + detail::json_type_phrase(args) + ", expected a map of arguments"));
  }
  const auto found = args.find(key);
  if (found == args.end()) {
    return std::unexpected(
        invalid_args(command, key, "missing required key " + std::string(key)));
  }
  const json& value = *found;
  const auto mistyped = [&](std::string_view expected) {
    return std::unexpected(invalid_args(command, key,
        "invalid type: " + detail::json_type_phrase(value) + ", expected " + std::string(expected)));
  };
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (std::is_same_v<T, json::object_t>) {
    if (!value.is_object()) return mistyped("a map");
    return json::object_t(value.get_ref<const json::object_t&>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return mistyped("a string");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return mistyped("a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mistyped("an integer in range");
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return mistyped("a non-negative integer");
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mistyped("an integer in range");
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) return mistyped("an integer in range");
      }
      return static_cast<T>(v);
    }
    return mistyped("an integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return mistyped("a number");
    return value.get<T>();
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
}

template <class T>
result<T> arg(const Invoke& invoke, std::string_view key) {
  return arg<T>(invoke.command(), invoke.args(), key);
}

}  // namespace host::webview
