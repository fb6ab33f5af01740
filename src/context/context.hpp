// The application's compiled-in configuration: identity, the one window, the page's security
// policy, the deep-link scheme, what the page may call of the framework's own commands, and the
// table of embedded interface files. Everything here is fixed at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace context {

struct Identity {
  std::string_view product_name = "Kelvo Tesk";
  std::string_view version = "1.6.12";
  unsigned version_major = 1, version_minor = 6, version_patch = 12;
  std::string_view identifier = "com.kelvoaudio.tesk";
  std::string_view package_name = "kelvo-tesk";
  std::string_view package_authors = "Kelvo Audio";
  std::string_view package_description = "Kelvo Tesk desktop application";
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "Kelvo Tesk";
  int width = 1100, height = 780;
  int min_width = 780, min_height = 580;
  // The title bar is transparent, the content runs under it and no title text is drawn; the page
  // draws its own window strip and marks it as a drag region.
  bool title_bar_overlay = true;
  bool hidden_title = true;
  bool resizable = true, decorated = true, visible = true, focused = true;
  bool fullscreen = false, maximized = false, transparent = false;
};

// One embedded file: its request path, the content type it is served with and its bytes as
// compressed with Brotli at build time.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::span<const unsigned char> compressed;
};

// The embedded interface: an exact-match map from request path to compressed bytes, the policy
// source admitting the script bundle by its digest, and the per-page hash lists.
class AssetTable {
 public:
  AssetTable(std::span<const Asset> assets, std::string_view script_hash,
             std::span<const std::string_view> hashed_pages);
  const Asset* find(std::string_view path) const;
  std::span<const Asset> assets() const { return assets_; }
  // "'sha256-<Base64 digest>'" of the served script bundle.
  std::string_view script_hash() const { return script_hash_; }
  // Pages with their own hash list (each list is empty).
  std::span<const std::string_view> hashed_pages() const { return hashed_pages_; }

 private:
  std::span<const Asset> assets_;  // sorted by path
  std::string_view script_hash_;
  std::span<const std::string_view> hashed_pages_;
};

// The table compiled into this executable.
AssetTable embedded_assets();

// The original bytes of an asset.
std::expected<std::string, std::string> decompress(const Asset& asset);

// The page's content-security policy, five directives (without the script hash, which the
// framework adds from the asset table when it serves a page).
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src ipc: http://ipc.localhost";

// The URL scheme the deep-link plug-in and the bundle declare.
inline constexpr std::string_view DEEP_LINK_SCHEME = "kelvotesk";

// Which of the framework's own commands the page of a window may call: granted to local content
// of the window labelled exactly "main" and to nothing else.
class Capabilities {
 public:
  bool allows(std::string_view window_label, std::string_view framework_command) const;
  std::span<const std::string_view> granted() const;
};

struct Icon {
  unsigned width = 32, height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Context {
  Identity identity;
  WindowConfig window;
  std::string_view csp = CONTENT_SECURITY_POLICY;
  std::string_view deep_link_scheme = DEEP_LINK_SCHEME;
  Capabilities capabilities;
  AssetTable assets;
  Icon default_window_icon;
};

// Assembles the application context around the asset table. Every value is fixed at build time,
// so this fails only if the compiled-in configuration itself is broken.
std::expected<Context, std::string> build(AssetTable assets);

}  // namespace context
