// The application's compiled-in configuration: identity, the one window, the page's security
// policy, the deep-link scheme, what the page may call of the framework's own commands, and the
// table of embedded interface files. Everything here is fixed at build time.
#pragma once

#include "host/webview/webview.hpp"

#include <array>
#include <cstdint>
#include <expected>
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

// The one window, as the framework opens it: 1100 by 780, no smaller than 780 by 580, its title
// bar transparent with the content running under it and no title text drawn (the page draws its
// own window strip and marks it as a drag region); resizable, decorated, visible and focused,
// neither full screen nor maximised, not transparent.
host::webview::WindowConfig main_window();

// The embedded interface: the framework's exact-match map from request path to Brotli-compressed
// bytes, with the policy source admitting the script bundle by its digest.
using AssetTable = host::webview::AssetTable;

// The table compiled into this executable.
AssetTable embedded_assets();

// Pages with their own hash list (each list is empty).
inline constexpr std::array<std::string_view, 1> HASHED_PAGES = {"/index.html"};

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

// The default window icon: 32 by 32 RGBA pixels (4,096 bytes).
using Icon = host::webview::Icon;

struct Context {
  Identity identity;
  // What the framework opens the application from: the identity, the window, the policy, the
  // grant of the window "main" and the deep-link scheme.
  host::webview::Config config;
  Capabilities capabilities;
  AssetTable assets;
  Icon default_window_icon;
};

// Assembles the application context around the asset table. Every value is fixed at build time,
// so this fails only if the compiled-in configuration itself is broken.
std::expected<Context, std::string> build(AssetTable assets);

}  // namespace context
