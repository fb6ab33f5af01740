// The parts of the web-view framework that need no window: the served policy, content types,
// argument decoding and the asset table.
#include <gtest/gtest.h>

#include "host/webview/webview.hpp"

namespace wv = host::webview;
using wv::json;

// The asset-table tests below expect seven entries, among them /assets/blob.bin, whose content is
// every byte value from 0 to 255 repeated four times.
wv::AssetTable fixture_assets();

namespace {

TEST(WebviewPolicy, ScriptHashJoinsTheScriptSources) {
  struct Case {
    std::string csp, hash, served;
  };
  // The expected results show the rule: with no script-src the hash arrives in an appended
  // "script-src 'self' HASH" directive, an existing script-src gets the hash appended in place,
  // and an empty hash leaves the policy unchanged.
  const Case cases[] = {
      {"default-src 'self'; img-src 'self'", "'sha256-X'",
       "default-src 'self'; img-src 'self'; script-src 'self' 'sha256-X'"},
      {"default-src 'self' tesk:; script-src 'self'; font-src 'self'", "'sha256-X'",
       "default-src 'self' tesk:; script-src 'self' 'sha256-X'; font-src 'self'"},
      {"img-src 'self'", "'sha256-X'", "img-src 'self'; script-src 'self' 'sha256-X'"},
      {"default-src 'self'", "", "default-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::policy_with_hash(c.csp, c.hash), c.served) << c.csp;
}

TEST(WebviewContentType, ByExtensionAndImagesByTheirBytes) {
  // The PNG file signature, padded with dots; the JPEG body likewise begins with the JPEG
  // start-of-image marker.
  const std::string png = "\x89PNG\r\n\x1a\n....";
  const std::string jpeg = "\xff\xd8\xff\xe0....";
  struct Case {
    std::string path, body, type;
  };
  // Extensions match without regard to case (a.CSS), images are typed by their leading bytes even
  // under a .png name, and an unknown extension falls back to application/octet-stream.
  const Case cases[] = {
      {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"/assets/index-zA5flWnW.js", "export{}", "text/javascript; charset=utf-8"},
      {"/assets/a.CSS", "", "text/css; charset=utf-8"},
      {"/assets/fonts/x.ttf", "", "font/ttf"},
      {"/assets/fonts/x.otf", "", "font/otf"},
      {"/assets/k.svg", "<svg/>", "image/svg+xml"},
      {"/assets/art.png", png, "image/png"},
      {"/assets/quilem-art.png", jpeg, "image/jpeg"},
      {"/assets/art.jpg", jpeg, "image/jpeg"},
      {"/assets/unknown", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::content_type(c.path, c.body), c.type) << c.path;
}

TEST(WebviewArguments, MissingAndMistypedKeysNameTheCommandAndTheKey) {
  // Each key is either right for one lookup or deliberately mistyped for another, so a single
  // object drives both the success case and the type errors.
  const json args = {{"productId", 5}, {"busy", "yes"}, {"removeEverything", true}, {"n", -1}};
  EXPECT_EQ(wv::arg<bool>("uninstall_product", args, "removeEverything"), true);
  EXPECT_EQ(wv::arg<std::string>("install_product", args, "productId").error(),
            "invalid args `productId` for command `install_product`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(wv::arg<bool>("set_update_activity", args, "busy").error(),
            "invalid args `busy` for command `set_update_activity`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(wv::arg<bool>("uninstall_product", json::object(), "removeEverything").error(),
            "invalid args `removeEverything` for command `uninstall_product`: missing required key removeEverything");
  // A negative integer is refused for an unsigned target rather than wrapped to a large value.
  EXPECT_EQ(wv::arg<unsigned>("x", args, "n").error(),
            "invalid args `n` for command `x`: invalid type: integer `-1`, expected a non-negative integer");
  // Arguments that are an array rather than an object fail before any key is looked up.
  EXPECT_EQ(wv::arg<json::object_t>("save_settings", json::array(), "settings").error(),
            "invalid args `settings` for command `save_settings`: invalid type: sequence, expected a map of arguments");
  EXPECT_EQ(wv::command_not_found("get_product"), "Command get_product not found");
}

TEST(WebviewAssetTable, LooksUpExactPathsAndDecompresses) {
  const auto table = fixture_assets();
  EXPECT_EQ(table.entries().size(), 7u);
  ASSERT_TRUE(table.load("/assets/blob.bin"));
  std::string blob;
  // The 1024 expected bytes include zeros and every high byte, so the decompressed result must
  // keep them all.
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 256; ++b) blob += static_cast<char>(b);
  }
  EXPECT_EQ(*table.load("/assets/blob.bin"), blob);
  // Near misses of a real path: lookup is exact and case-sensitive, and it neither adds a leading
  // slash nor drops a trailing one.
  for (const char* path : {"/assets/blob.bi", "assets/blob.bin", "/ASSETS/blob.bin", "/assets/blob.bin/"}) {
    EXPECT_FALSE(table.find(path)) << path;
    EXPECT_FALSE(table.load(path)) << path;
  }
  // The hash comes out as a quoted CSP source, in the form policy_with_hash takes.
  EXPECT_TRUE(table.script_hash().starts_with("'sha256-"));
}

TEST(WebviewAssetTable, CorruptEntryIsAnError) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  // These bytes do not decompress, so loading reports the entry's path as corrupt instead of
  // returning data.
  const wv::AssetTable table({{"/x.js", garbage}}, "");
  EXPECT_EQ(table.load("/x.js").error(), "the asset /x.js is corrupt");
}

}  // namespace
