// The command channel: the page's `{id, cmd, args}` messages dispatched to the framework's own
// commands or the application's handler, their answers, and events emitted to the page.
#include "host/webview/app_impl.hpp"
#include "host/webview/glib_ptr.hpp"

#include <algorithm>

namespace host::webview {
namespace detail {
namespace {

void evaluate(WindowState& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string literal(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The script that settles a command's promise. Built by whoever answers (a task's thread for the
// asynchronous commands), so the JSON text of a large answer is not written on the main thread.
std::string answer_script(const json& id, bool ok, const json& value) {
  return "window.__TESK_IPC__&&window.__TESK_IPC__.answer(" + literal(id) + "," + (ok ? "true" : "false") + "," +
         literal(value) + ");";
}

}  // namespace

void AppImpl::answer(const std::string& label, unsigned generation, const std::string& script) {
  auto* w = find_window(label);
  if (!w || w->generation != generation) return;
  evaluate(*w, script);
}

void AppImpl::emit(const std::string& event, const std::string& payload) {
  for (auto& w : windows) {
    if (!w->window) continue;
    const auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) continue;
    evaluate(*w, "window.__TESK_IPC__&&window.__TESK_IPC__.emit(" + literal(json(event)) + "," + payload + ");");
  }
}

bool AppImpl::granted(const std::string& label, std::string_view command) const {
  return std::ranges::any_of(config.capabilities, [&](const Capability& c) {
    return c.window == label && c.commands.contains(command);
  });
}

void InvokeImpl::send(bool ok, json value) {
  if (answered.exchange(true)) return;
  post_to_main([app = app, window = window, generation = generation, script = answer_script(id, ok, value)] {
    app->answer(window, generation, script);
  });
}

void AppImpl::dispatch(WindowState& w, const std::string& message) {
  const json request = json::parse(message, nullptr, false);
  if (!request.is_object()) return;
  const auto id = request.find("id");
  const auto cmd = request.find("cmd");
  if (id == request.end() || cmd == request.end() || !cmd->is_string()) return;

  auto impl = std::make_shared<InvokeImpl>();
  impl->app = shared_from_this();
  impl->command = cmd->get<std::string>();
  const auto args = request.find("args");
  impl->args = args != request.end() ? *args : json::object();
  impl->window = w.config.label;
  impl->generation = w.generation;
  impl->id = *id;
  const Invoke invoke(impl);

  if (impl->command.starts_with("tesk:")) {
    framework_command(w, invoke);
    return;
  }
  // No exception may unwind into the window system's callbacks.
  try {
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
    const auto id = w.next_listener++;
    w.listeners[*event].insert(id);
    return invoke.resolve(id);
  }
  if (name == event_unlisten) {
    auto event = arg<std::string>(invoke, "event");
    if (!event) return invoke.reject(event.error());
    auto id = arg<std::uint64_t>(invoke, "id");
    if (!id) return invoke.reject(id.error());
    if (auto it = w.listeners.find(*event); it != w.listeners.end()) it->second.erase(*id);
    return invoke.resolve(nullptr);
  }
  if (name == window_start_dragging) {
    // A drag follows the pointer while its button is held; once released there is nothing to move.
    if (w.pressed) {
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

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Commands are served to the embedded page only, never to a page from elsewhere.
  if (!w->view || !is_own_page(webkit_web_view_get_uri(w->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  const GCharPtr text(jsc_value_to_string(value));
  // Only the script injected into the main frame knows the window's key: a message from an
  // embedded frame (whose handler object posts here as well) is dropped unread.
  const std::string_view posted = text ? text.get() : "";
  if (w->channel_key.empty() || !posted.starts_with(w->channel_key)) return;
  w->app->dispatch(*w, std::string(posted.substr(w->channel_key.size())));
}

}  // namespace detail

void App::emit(std::string_view event, json payload) const {
  // The payload's JSON text is written here, on the emitting thread, not on the main thread.
  detail::post_to_main([impl = impl_, event = std::string(event), payload = detail::literal(payload)] {
    impl->emit(event, payload);
  });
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

}  // namespace host::webview
