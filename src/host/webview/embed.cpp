// Build step: compresses every file of a web page's folder with Brotli and writes the C++ source
// of its embedded asset table.
//
//   kelvo-webview-embed DIST_DIR OUT_DIR FUNCTION
//
// The generated OUT_DIR/assets_table.cpp defines `host::webview::AssetTable FUNCTION()`; FUNCTION
// may be qualified ("context::embedded_assets"). Each key is "/" followed by the file's path
// relative to DIST_DIR. The table's script hash is the policy source "'sha256-<Base64 digest>'" of
// the module script the page /index.html loads (or of the only script when the page names none).
//
// Compressed files are kept under OUT_DIR/blobs by the digest of their input, so an unchanged file
// is not compressed again, and the table source is rewritten only when its text changes, so an
// unchanged page triggers no recompilation.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::array<unsigned char, 32> sha256(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string base64(const std::array<unsigned char, 32>& digest) {
  std::array<unsigned char, 48> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> compress(const std::string& bytes) {
  // Large files (images) are compressed a little less hard: the highest level costs much time
  // there for no gain on data that is already compressed.
  const int quality = bytes.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A string literal for C++ and for the assembler alike: quotes, backslashes and line ends escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The script bundle the page loads: the module named by index.html's script element, or the only
// script when the page names none.
std::optional<std::string> script_bundle(const std::string& index_html,
                                         const std::vector<std::string>& keys) {
  std::smatch m;
  static const std::regex SCRIPT(R"re(<script[^>]*\ssrc="([^"]+\.js)")re");
  if (std::regex_search(index_html, m, SCRIPT)) {
    std::string src = m[1];
    if (src.starts_with("./")) src = src.substr(1);
    if (!src.starts_with("/")) src = "/" + src;
    return src;
  }
  std::optional<std::string> only;
  for (const auto& key : keys) {
    if (key.ends_with(".js")) {
      if (only) return std::nullopt;
      only = key;
    }
  }
  return only;
}

struct Entry {
  std::string key;
  fs::path blob;  // the compressed bytes, absolute
};

struct Table {
  std::vector<Entry> entries;  // sorted by key
  std::string script_hash;
};

// Compresses every file under `dist` (reusing blobs already made) and finds the script hash.
std::expected<Table, std::string> pack(const fs::path& dist, const fs::path& blobs) {
  Table table;
  std::string index_html;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> scripts;  // key, bytes
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string key = "/" + fs::relative(it->path(), dist).generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected("cannot read " + it->path().string());
    const fs::path blob = fs::absolute(blobs / (hex(sha256(*bytes)) + ".br"));
    if (!fs::exists(blob)) {
      auto packed = compress(*bytes);
      if (!packed || !write_file(blob, *packed)) return std::unexpected("cannot compress " + key);
    }
    if (key == "/index.html") index_html = *bytes;
    if (key.ends_with(".js")) scripts.emplace_back(key, *bytes);
    table.entries.push_back({key, blob});
    keys.push_back(key);
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  if (index_html.empty()) return std::unexpected(dist.string() + " has no index.html");
  std::ranges::sort(table.entries, {}, &Entry::key);

  if (auto bundle = script_bundle(index_html, keys)) {
    const auto found = std::ranges::find(scripts, *bundle, &std::pair<std::string, std::string>::first);
    if (found == scripts.end()) return std::unexpected("the page loads " + *bundle + ", which is missing");
    table.script_hash = "'sha256-" + base64(sha256(found->second)) + "'";
  }
  return table;
}

// The C++ source defining `function` over the table: the compressed files are assembled into
// read-only data under hidden symbols named after the function, so several tables may share a
// program.
std::string table_source(const Table& table, const std::string& function) {
  std::string ns;
  std::string name = function;
  if (const auto colon = function.rfind("::"); colon != std::string::npos) {
    ns = function.substr(0, colon);
    name = function.substr(colon + 2);
  }
  const std::string symbol = "kelvo_webview_asset_" + hex(sha256(function)).substr(0, 16);

  std::ostringstream assembly;
  std::ostringstream declarations;
  std::ostringstream entries;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const std::string begin = symbol + "_" + std::to_string(i) + "_begin";
    const std::string end = symbol + "_" + std::to_string(i) + "_end";
    const std::string lines = ".hidden " + begin + "\n.hidden " + end + "\n.globl " + begin +
                              "\n.globl " + end + "\n" + begin + ":\n.incbin " +
                              quoted(table.entries[i].blob.string()) + "\n" + end + ":\n";
    assembly << "    " << quoted(lines) << "\n";
    declarations << "extern \"C\" const std::uint8_t " << begin << "[];\n"
                 << "extern \"C\" const std::uint8_t " << end << "[];\n";
    entries << "      {" << quoted(table.entries[i].key) << ", {" << begin << ", " << end << "}},\n";
  }

  std::ostringstream source;
  source << "// Generated by kelvo-webview-embed; do not edit.\n"
         << "#include <cstdint>\n\n#include \"host/webview/webview.hpp\"\n\n"
         << "__asm__(\n    \".pushsection .rodata\\n\"\n" << assembly.str()
         << "    \".popsection\\n\");\n\n"
         << declarations.str() << "\n";
  if (!ns.empty()) source << "namespace " << ns << " {\n\n";
  source << "host::webview::AssetTable " << name << "() {\n"
         << "  return host::webview::AssetTable({\n" << entries.str() << "  }, "
         << quoted(table.script_hash) << ");\n}\n";
  if (!ns.empty()) source << "\n}  // namespace " << ns << "\n";
  return source.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelvo-webview-embed DIST_DIR OUT_DIR FUNCTION\n");
    return 64;
  }
  const fs::path dist = argv[1], out_dir = argv[2];
  const std::string function = argv[3];
  std::error_code ec;
  fs::create_directories(out_dir / "blobs", ec);

  auto table = pack(dist, out_dir / "blobs");
  if (!table) {
    std::fprintf(stderr, "kelvo-webview-embed: %s\n", table.error().c_str());
    return 1;
  }
  const fs::path out = out_dir / "assets_table.cpp";
  const std::string text = table_source(*table, function);
  if (read_file(out) != text && !write_file(out, text)) {
    std::fprintf(stderr, "kelvo-webview-embed: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
