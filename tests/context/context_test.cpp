/*
 * Checks the embedded asset table against the built interface folder. The file lookups must be
 * exact, and the table must carry the script bundle's digest as a policy source, serve images with
 * the right types, and build an application context with fixed configuration and capability
 * grants. The file reader and the base64 SHA-256 helper below supply the expected values those
 * tests compare against.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A SHA-256 digest is 32 bytes, and base64 turns that into 44 characters plus a NUL. The 48-byte
// buffer therefore fits, and n, which excludes the NUL, is 44.
std::string sha256_base64(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 48> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), 32);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

TEST(AssetTable, ServesEveryFileOfTheInterfaceByteForByte) {
  const fs::path dist = KELVO_ASSET_DIST_DIR;
  const auto table = context::embedded_assets();
  std::size_t files = 0;
  // Each regular file becomes a key of "/" plus its path relative to dist with forward slashes, so
  // dist/assets/a.js becomes "/assets/a.js". The final count check shows the table holds no
  // entries beyond these files.
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    ASSERT_TRUE(table.find(key)) << key;
    auto bytes = table.load(key);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, read_file(entry.path())) << key;
  }
  EXPECT_EQ(table.entries().size(), files);
}

TEST(AssetTable, LooksPathsUpExactly) {
  const auto table = context::embedded_assets();
  EXPECT_TRUE(table.find("/index.html"));
  // Lookups are exact. A missing leading slash, a near-miss extension, a trailing slash, a
  // different case, the empty key and "/" all miss, so "/" is not mapped to the index page.
  for (const char* miss : {"index.html", "/index.htm", "/index.html/", "/INDEX.html", "", "/"}) {
    EXPECT_FALSE(table.find(miss)) << miss;
  }
}

TEST(AssetTable, CarriesTheScriptBundleDigestAsAPolicySource) {
  const fs::path dist = KELVO_ASSET_DIST_DIR;
  const auto table = context::embedded_assets();
  const std::string page = read_file(dist / "index.html");
  // Uses the first script reference under /assets/ in the page. Adding 5 skips `src="`, so the
  // script path keeps its leading slash. substr(1) drops that slash before joining it to dist. The
  // expected value is quoted as 'sha256-<base64>'.
  const auto start = page.find("src=\"/assets/");
  ASSERT_NE(start, std::string::npos);
  const auto begin = start + 5;  // after src="
  const std::string script = page.substr(begin, page.find('"', begin) - begin);
  EXPECT_EQ(table.script_hash(), "'sha256-" + sha256_base64(read_file(dist / script.substr(1))) + "'");
  ASSERT_EQ(context::HASHED_PAGES.size(), 1u);
  EXPECT_EQ(context::HASHED_PAGES[0], "/index.html");
}

TEST(AssetTable, ServesImagesWithTheTypeOfTheirBytes) {
  const auto table = context::embedded_assets();
  for (const auto& asset : table.entries()) {
    auto bytes = table.load(asset.path);
    ASSERT_TRUE(bytes.has_value());
    const auto type = host::webview::content_type(asset.path, *bytes);
    // Only files starting with JPEG or PNG magic bytes are checked. The type must follow those
    // bytes whatever the file's extension.
    if (bytes->starts_with("\xff\xd8\xff")) {
      EXPECT_EQ(type, "image/jpeg") << asset.path;
    }
    if (bytes->starts_with("\x89PNG")) {
      EXPECT_EQ(type, "image/png") << asset.path;
    }
  }
}

TEST(Context, HoldsTheApplicationConfiguration) {
  auto built = context::build(context::embedded_assets());
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& ctx = *built;
  EXPECT_EQ(ctx.identity.identifier, "com.kelvoaudio.tesk");
  EXPECT_EQ(ctx.identity.version, "1.6.12");
  EXPECT_EQ(ctx.config.product_name, "Kelvo Tesk");
  EXPECT_EQ(ctx.config.version, "1.6.12");
  EXPECT_EQ(ctx.config.identifier, "com.kelvoaudio.tesk");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& window = ctx.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Kelvo Tesk");
  EXPECT_EQ(window.width, 1100);
  EXPECT_EQ(window.height, 780);
  EXPECT_EQ(window.min_width, 780);
  EXPECT_EQ(window.min_height, 580);
  EXPECT_TRUE(window.hidden_title);
  EXPECT_TRUE(window.overlay_title_bar);
  EXPECT_TRUE(window.resizable && window.decorated && window.visible && window.focused);
  EXPECT_FALSE(window.fullscreen || window.maximized);
  // The policy text's length is checked, not its content.
  EXPECT_EQ(ctx.config.csp.size(), 154u);
  EXPECT_EQ(ctx.config.deep_link_schemes, std::vector<std::string>{"kelvotesk"});
  // The framework grants the window "main" exactly the context's commands.
  ASSERT_EQ(ctx.config.capabilities.size(), 1u);
  EXPECT_EQ(ctx.config.capabilities[0].window, "main");
  // The granted list is turned into a set with the transparent std::less<> comparator, so it
  // compares equal only when it names the same commands as the configured capability.
  const auto granted = ctx.capabilities.granted();
  EXPECT_EQ(ctx.config.capabilities[0].commands,
            (std::set<std::string, std::less<>>(granted.begin(), granted.end())));
  EXPECT_TRUE(ctx.assets.find("/index.html"));
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
}

TEST(Capabilities, GrantTheDefaultSetsAndDraggingToTheMainWindowOnly) {
  const context::Capabilities caps;
  const auto granted = caps.granted();
  EXPECT_EQ(granted.size(), 93u);
  // A set of the same size as the list shows that none of the 93 grants repeats.
  EXPECT_EQ(std::set<std::string_view>(granted.begin(), granted.end()).size(), 93u);
  EXPECT_TRUE(caps.allows("main", "tesk:window|start_dragging"));
  EXPECT_TRUE(caps.allows("main", "tesk:window|internal_toggle_maximize"));
  EXPECT_TRUE(caps.allows("main", "tesk:event|listen"));
  EXPECT_FALSE(caps.allows("main", "tesk:window|close"));
  EXPECT_FALSE(caps.allows("main", "tesk:window|set_size"));
  EXPECT_FALSE(caps.allows("main", "tesk:deep-link|get_current"));
  // Window labels are matched exactly and case-sensitively, so near matches of "main" get nothing.
  EXPECT_FALSE(caps.allows("mainx", "tesk:event|listen"));
  EXPECT_FALSE(caps.allows("Main", "tesk:event|listen"));
}

}  // namespace
