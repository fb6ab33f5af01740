/*
 * Assembles the application's fixed configuration for the framework. GRANTED is the one list of
 * permitted framework commands; Capabilities::allows checks calls against it, and build() copies
 * the same list into the framework Config as the single grant for the window "main", so the
 * runtime check and the config always agree. build() first checks that the asset table holds
 * /index.html. It then combines the identity, the main window, the content policy, the deep-link
 * scheme and a drawn 32 by 32 icon into one Context, which takes ownership of the asset table.
 */
#include "context/context.hpp"

#include <algorithm>
#include <array>

namespace context {
namespace {

// The framework's default permission sets of its core areas, plus window dragging. Granted to the
// window "main" only; any other framework command is refused.
constexpr std::array<std::string_view, 93> GRANTED = {
    // application information and listeners (8)
    "tesk:app|version", "tesk:app|name", "tesk:app|tauri_version", "tesk:app|identifier",
    "tesk:app|bundle_type", "tesk:app|register_listener", "tesk:app|remove_listener",
    "tesk:app|default_window_icon",
    // events (4)
    "tesk:event|listen", "tesk:event|unlisten", "tesk:event|emit", "tesk:event|emit_to",
    // images (5)
    "tesk:image|new", "tesk:image|from_bytes", "tesk:image|from_path", "tesk:image|rgba",
    "tesk:image|size",
    // menus (22)
    "tesk:menu|new", "tesk:menu|append", "tesk:menu|prepend", "tesk:menu|insert",
    "tesk:menu|remove", "tesk:menu|remove_at", "tesk:menu|items", "tesk:menu|get",
    "tesk:menu|popup", "tesk:menu|create_default", "tesk:menu|set_as_app_menu",
    "tesk:menu|set_as_window_menu", "tesk:menu|text", "tesk:menu|set_text",
    "tesk:menu|is_enabled", "tesk:menu|set_enabled", "tesk:menu|set_accelerator",
    "tesk:menu|set_as_windows_menu_for_nsapp", "tesk:menu|set_as_help_menu_for_nsapp",
    "tesk:menu|is_checked", "tesk:menu|set_checked", "tesk:menu|set_icon",
    // paths (8)
    "tesk:path|resolve_directory", "tesk:path|resolve", "tesk:path|normalize",
    "tesk:path|join", "tesk:path|dirname", "tesk:path|extname", "tesk:path|basename",
    "tesk:path|is_absolute",
    // resources (1)
    "tesk:resources|close",
    // tray (12)
    "tesk:tray|new", "tesk:tray|get_by_id", "tesk:tray|remove_by_id", "tesk:tray|set_icon",
    "tesk:tray|set_menu", "tesk:tray|set_tooltip", "tesk:tray|set_title",
    "tesk:tray|set_visible", "tesk:tray|set_temp_dir_path", "tesk:tray|set_icon_as_template",
    "tesk:tray|set_show_menu_on_left_click", "tesk:tray|set_icon_with_as_template",
    // web view queries (4)
    "tesk:webview|get_all_webviews", "tesk:webview|webview_position",
    "tesk:webview|webview_size", "tesk:webview|internal_toggle_devtools",
    // window queries, the default set (28), with the internal maximise toggle
    "tesk:window|get_all_windows", "tesk:window|scale_factor", "tesk:window|inner_position",
    "tesk:window|outer_position", "tesk:window|inner_size", "tesk:window|outer_size",
    "tesk:window|is_fullscreen", "tesk:window|is_minimized", "tesk:window|is_maximized",
    "tesk:window|is_focused", "tesk:window|is_decorated", "tesk:window|is_resizable",
    "tesk:window|is_maximizable", "tesk:window|is_minimizable", "tesk:window|is_closable",
    "tesk:window|is_visible", "tesk:window|is_enabled", "tesk:window|title",
    "tesk:window|current_monitor", "tesk:window|primary_monitor",
    "tesk:window|monitor_from_point", "tesk:window|available_monitors",
    "tesk:window|cursor_position", "tesk:window|theme", "tesk:window|is_always_on_top",
    "tesk:window|activity_name", "tesk:window|scene_identifier",
    "tesk:window|internal_toggle_maximize",
    // the added permission: the page moves the window from its own strip
    "tesk:window|start_dragging",
};

// Used both by allows and as the window of the grant built in build; it is kept equal to the label
// main_window gives, or the one window would match no grant.
constexpr std::string_view GRANTED_WINDOW = "main";

// Draws the icon on a doubled coordinate grid so the disc's centre falls exactly between the four
// middle pixels.
Icon default_icon() {
  // A plain mark in the maker's colours: a light disc on a dark square.
  Icon icon{.width = 32, .height = 32, .rgba = {}};
  // The product is formed in std::size_t before multiplying: 32 * 32 * 4 gives 4,096 bytes, one
  // RGBA quadruple per pixel.
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  for (unsigned y = 0; y < icon.height; ++y) {
    for (unsigned x = 0; x < icon.width; ++x) {
      // Doubling and subtracting 31 maps pixel 0 to -31, 15 to -1, 16 to 1 and 31 to 31, giving a
      // grid symmetric about the centre with no pixel on it.
      const int dx = static_cast<int>(x) * 2 - 31, dy = static_cast<int>(y) * 2 - 31;
      // A radius of 22 in doubled units is 11 pixels: pixel (15,15) gives 1 + 1 = 2 <= 484 and is
      // in the disc; pixel (0,0) gives 961 + 961 = 1922 and is background.
      const bool disc = dx * dx + dy * dy <= 22 * 22;
      // Rows are stored one after another, four bytes per pixel: pixel x = 1, y = 2 starts at (2 *
      // 32 + 1) * 4 = 260.
      auto* px = &icon.rgba[(std::size_t{y} * icon.width + x) * 4];
      px[0] = disc ? 0xf2 : 0x14;
      px[1] = disc ? 0xee : 0x14;
      px[2] = disc ? 0xe6 : 0x18;
      // Every pixel is fully opaque, both the disc and the background.
      px[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

// Both conditions must hold. The label must equal "main" exactly, so an empty or differently cased
// label is refused. The command is then sought by a linear search through the 93 whole strings,
// with no prefix or pattern matching.
bool Capabilities::allows(std::string_view window_label, std::string_view framework_command) const {
  if (window_label != GRANTED_WINDOW) return false;
  return std::find(GRANTED.begin(), GRANTED.end(), framework_command) != GRANTED.end();
}

// The span views the namespace-scope constexpr array, which lives for the whole program, so
// callers may keep it.
std::span<const std::string_view> Capabilities::granted() const { return GRANTED; }

// Its url names index.html, the page whose presence build checks in the asset table under
// "/index.html".
host::webview::WindowConfig main_window() {
  return {.label = "main",
          .url = "index.html",
          .title = "Kelvo Tesk",
          .width = 1100,
          .height = 780,
          .min_width = 780,
          .min_height = 580,
          .resizable = true,
          .decorated = true,
          .visible = true,
          .focused = true,
          .fullscreen = false,
          .maximized = false,
          .hidden_title = true,
          .overlay_title_bar = true};
}

// The table is taken by value and moved into the result, so a successful build owns the caller's
// assets.
std::expected<Context, std::string> build(AssetTable assets) {
  // This is the only failure build checks for. Without this entry the main window's page has
  // nothing to load, so an error is returned instead of a context.
  if (!assets.find("/index.html")) {
    return std::unexpected("the embedded interface has no /index.html");
  }
  // Both are default-constructed from compiled-in values. The Config needs owned strings, so each
  // string_view below is copied into a std::string.
  const Identity identity;
  const Capabilities capabilities;
  // capabilities starts empty and receives its one grant below, once the command list has been
  // copied into it.
  host::webview::Config config{.product_name = std::string(identity.product_name),
                               .version = std::string(identity.version),
                               .identifier = std::string(identity.identifier),
                               .windows = {main_window()},
                               .csp = std::string(CONTENT_SECURITY_POLICY),
                               .capabilities = {},
                               .deep_link_schemes = {std::string(DEEP_LINK_SCHEME)}};
  host::webview::Capability grant{.window = std::string(GRANTED_WINDOW), .commands = {}};
  // Each of the 93 granted commands is copied into the grant. This is the same list allows
  // searches, so the two cannot drift apart.
  for (auto command : capabilities.granted()) grant.commands.emplace(command);
  config.capabilities.push_back(std::move(grant));
  // The icon is drawn anew on every call to build.
  return Context{.identity = identity,
                 .config = std::move(config),
                 .capabilities = capabilities,
                 .assets = std::move(assets),
                 .default_window_icon = default_icon()};
}

}  // namespace context
