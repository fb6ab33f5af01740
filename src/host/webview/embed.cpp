// Build-time tool: compresses web assets with Brotli and writes a C++ source that embeds them as
// an `AssetTable`, with the SHA-256 policy source of the script bundle.
//
//   kelvo-webview-embed OUT.cpp FUNCTION BROTLI_DIR BASE_DIR SCRIPT_KEY [RELATIVE_PATH...]
//
// FUNCTION may be qualified ("app::embedded_assets"); the generated source defines
// `host::webview::AssetTable FUNCTION()`. Without relative paths every file under BASE_DIR is
// embedded. Each key is "/" followed by the path relative to BASE_DIR. SCRIPT_KEY names the key of
// the script bundle (one '*' matches any run of characters); "-" embeds no script hash.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
  // The largest files (images that are compressed already) gain nothing from the slowest setting.
  const int quality = data.size() > (2u << 20) ? 9 : BROTLI_MAX_QUALITY;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha-256 failed");
  }
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

bool glob_match(const std::string& pattern, const std::string& text) {
  const auto star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  const auto head = pattern.substr(0, star);
  const auto tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 6) {
    std::cerr << "usage: kelvo-webview-embed OUT.cpp FUNCTION BROTLI_DIR BASE_DIR SCRIPT_KEY [FILE...]\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const std::string function = argv[2];
  const fs::path brotli_dir = argv[3];
  const fs::path base = argv[4];
  const std::string script_key = argv[5];

  std::vector<std::string> relative;
  for (int i = 6; i < argc; ++i) relative.emplace_back(argv[i]);
  if (relative.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      if (entry.is_regular_file()) relative.push_back(fs::relative(entry.path(), base).generic_string());
    }
  }
  std::ranges::sort(relative);

  std::string ns;
  std::string name = function;
  if (const auto colon = function.rfind("::"); colon != std::string::npos) {
    ns = function.substr(0, colon);
    name = function.substr(colon + 2);
  }
  const std::string symbol = "kelvo_webview_asset_" + std::to_string(std::hash<std::string>{}(function));

  fs::create_directories(brotli_dir);
  std::ostringstream assembly;
  std::ostringstream declarations;
  std::ostringstream entries;
  std::string script_hash;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const std::string key = "/" + relative[i];
    const std::string data = read_file(base / relative[i]);
    const fs::path compressed = fs::absolute(brotli_dir / (std::to_string(i) + ".br"));
    const std::string packed = compress(data);
    std::ofstream(compressed, std::ios::binary) << packed;
    // The source names the content, so that a changed file recompiles the table.
    entries << "      // " << packed.size() << " " << std::hash<std::string>{}(packed) << "\n";
    if (script_key != "-" && script_hash.empty() && glob_match(script_key, key)) {
      script_hash = sha256_source(data);
    }
    const std::string begin = symbol + "_" + std::to_string(i) + "_begin";
    const std::string end = symbol + "_" + std::to_string(i) + "_end";
    assembly << "  \".hidden " << begin << "\\n.hidden " << end << "\\n\"\n"
             << "  \".globl " << begin << "\\n.globl " << end << "\\n\"\n"
             << "  \"" << begin << ":\\n.incbin \\\"" << compressed.generic_string() << "\\\"\\n\"\n"
             << "  \"" << end << ":\\n\"\n";
    declarations << "extern \"C\" const std::uint8_t " << begin << "[];\n"
                 << "extern \"C\" const std::uint8_t " << end << "[];\n";
    entries << "      {" << cpp_string(key) << ", {" << begin << ", " << end << "}},\n";
  }
  if (script_key != "-" && script_hash.empty()) {
    throw std::runtime_error("no asset matches the script key " + script_key);
  }

  std::ostringstream source;
  source << "// Generated by kelvo-webview-embed; do not edit.\n"
         << "#include <cstdint>\n#include \"host/webview/webview.hpp\"\n\n"
         << "__asm__(\n  \".pushsection .rodata\\n\"\n" << assembly.str()
         << "  \".popsection\\n\");\n\n"
         << declarations.str() << "\n";
  if (!ns.empty()) source << "namespace " << ns << " {\n";
  source << "host::webview::AssetTable " << name << "() {\n"
         << "  return host::webview::AssetTable({\n" << entries.str() << "  }, "
         << cpp_string(script_hash) << ");\n}\n";
  if (!ns.empty()) source << "}  // namespace " << ns << "\n";

  // Rewrite only on change so that dependants are not rebuilt for nothing.
  const std::string text = source.str();
  if (!fs::exists(out_path) || read_file(out_path) != text) {
    std::ofstream(out_path, std::ios::binary) << text;
  }
  return 0;
} catch (const std::exception& error) {
  std::cerr << "kelvo-webview-embed: " << error.what() << "\n";
  return 1;
}
