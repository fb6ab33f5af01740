// The windows: each a GTK window holding one web view on the embedded page, with the overlaid
// title bar, drag support, the page-only navigation rule, and the handles that reach them.
#include "host/webview/app_impl.hpp"
#include "host/webview/glib_ptr.hpp"
#include "host/webview/page_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace host::webview {
namespace detail {
namespace {

// A fresh key for a window's message channel: 128 random bits in hexadecimal.
std::string channel_key() {
  unsigned char bytes[16];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no randomness: no channel that could be trusted
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) {
    key += "0123456789abcdef"[b >> 4];
    key += "0123456789abcdef"[b & 15];
  }
  return key;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: earlier subscriptions and pending answers belong to the page that has gone.
  ++w->generation;
  w->listeners.clear();
}

// The window shows the embedded page and nothing else: navigations and new windows that lead
// away from it are refused (outside links are opened by the application, in the user's browser).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // In any frame: an embedded frame may not show a document of its own either (about:blank and
  // about:srcdoc included).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    w->pressed = true;
    w->button = event->button;
    w->x_root = static_cast<gint>(event->x_root);
    w->y_root = static_cast<gint>(event->y_root);
    w->time = event->time;
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<WindowState*>(data)->pressed = false;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  {
    std::lock_guard lock(w->app->mutex);
    w->app->live_windows.erase(w->config.label);
  }
  w->window = nullptr;
  w->view = nullptr;
  w->listeners.clear();
  g_application_release(w->app->application);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->window) gtk_window_close(GTK_WINDOW(w->window));
}

// A style sheet of the widget alone, over the theme's.
void restyle(GtkWidget* widget, const char* css) {
  const GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Shows `icon` as the window's own (title bar, window list, task switcher); an empty or
// inconsistent icon leaves the window without one.
void set_icon(GtkWindow* window, const Icon& icon) {
  const std::size_t stride = std::size_t{icon.width} * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) return;
  const GOwned<GBytes, g_bytes_unref> pixels(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  const GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              static_cast<int>(icon.width),
                                                              static_cast<int>(icon.height),
                                                              static_cast<int>(stride)));
  gtk_window_set_icon(window, image.get());
}

}  // namespace

void AppImpl::create_window(const WindowConfig& wc, WebKitWebContext* context) {
  auto state = std::make_unique<WindowState>();
  auto* w = state.get();
  w->config = wc;
  w->app = this;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The run lasts while a window exists, as the last window's closing ends it.
  g_application_hold(application);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  set_icon(GTK_WINDOW(window), default_window_icon);
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorated);

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  {
    w->channel_key = channel_key();
    std::string source(page_script);
    source.replace(source.find(CHANNEL_KEY_PLACEHOLDER), CHANNEL_KEY_PLACEHOLDER.size(), w->channel_key);
    const GOwned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  g_signal_connect(content.get(), "script-message-received::tesk", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler(content.get(), message_handler);

  // The view holds its own reference to the content manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(),
                                            "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  // The page is written for the system's own web view and reads the platform from the user
  // agent; the host answers as that web view would.
  webkit_settings_set_user_agent(
      webkit_web_view_get_settings(view),
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)");
  // The page is flat (no video, canvas or 3D): drawn in software it needs none of the GL stack a
  // composited view loads into both processes, which is most of their memory.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = view;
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
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(buttons), gtk_label_new(nullptr));
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    restyle(buttons, "headerbar { background: transparent; border: none; box-shadow: none; min-height: 0; }");
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // An empty title bar in place of the system's: nothing is drawn above the page.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    restyle(none, "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }");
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
    live_windows.insert(wc.label);
  }
  windows.push_back(std::move(state));

  const std::string uri = std::string(asset_origin) + "/" +
                          (wc.url.starts_with("/") ? wc.url.substr(1) : wc.url);
  webkit_web_view_load_uri(view, uri.c_str());
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.visible) {
    gtk_widget_show_all(window);
    if (wc.focused) gtk_window_present(GTK_WINDOW(window));
  } else {
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window)));
  }
}

}  // namespace detail

void Window::unminimize() const {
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

std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->live_windows.contains(label)) return std::nullopt;
  return Window(impl_, std::string(label));
}

}  // namespace host::webview
