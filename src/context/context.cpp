#include "context/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace context {
namespace {

// The framework's default permission sets of its core areas, plus window dragging. Granted to the
// window "main" only; any other framework command is refused.
constexpr std::array<std::string_view, 93> GRANTED = {
    // application information and listeners (8)
    "plugin:app|version", "plugin:app|name", "plugin:app|tauri_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|default_window_icon",
    // events (4)
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // images (5)
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus (22)
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths (8)
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
    "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title",
    "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_icon_with_as_template",
    // web view queries (4)
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position",
    "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools",
    // window queries, the default set (28), with the internal maximise toggle
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title",
    "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize",
    // the added permission: the page moves the window from its own strip
    "plugin:window|start_dragging",
};

constexpr std::string_view GRANTED_WINDOW = "main";

Icon default_icon() {
  // A plain mark in the maker's colours: a light disc on a dark square.
  Icon icon;
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  for (unsigned y = 0; y < icon.height; ++y) {
    for (unsigned x = 0; x < icon.width; ++x) {
      const int dx = static_cast<int>(x) * 2 - 31, dy = static_cast<int>(y) * 2 - 31;
      const bool disc = dx * dx + dy * dy <= 22 * 22;
      auto* px = &icon.rgba[(std::size_t{y} * icon.width + x) * 4];
      px[0] = disc ? 0xf2 : 0x14;
      px[1] = disc ? 0xee : 0x14;
      px[2] = disc ? 0xe6 : 0x18;
      px[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

AssetTable::AssetTable(std::span<const Asset> assets, std::string_view script_hash,
                       std::span<const std::string_view> hashed_pages)
    : assets_(assets), script_hash_(script_hash), hashed_pages_(hashed_pages) {}

const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("could not create the Brotli decoder");
  std::string out;
  const std::uint8_t* next_in = asset.compressed.data();
  std::size_t available_in = asset.compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<std::uint8_t, 65536> chunk{};
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

bool Capabilities::allows(std::string_view window_label, std::string_view framework_command) const {
  if (window_label != GRANTED_WINDOW) return false;
  return std::find(GRANTED.begin(), GRANTED.end(), framework_command) != GRANTED.end();
}

std::span<const std::string_view> Capabilities::granted() const { return GRANTED; }

std::expected<Context, std::string> build(AssetTable assets) {
  if (assets.find("/index.html") == nullptr) {
    return std::unexpected("the embedded interface has no /index.html");
  }
  return Context{.identity = {},
                 .window = {},
                 .csp = CONTENT_SECURITY_POLICY,
                 .deep_link_scheme = DEEP_LINK_SCHEME,
                 .capabilities = {},
                 .assets = assets,
                 .default_window_icon = default_icon()};
}

}  // namespace context
