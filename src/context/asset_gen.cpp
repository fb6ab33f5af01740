// Build step: compresses every file of the interface's build output with Brotli and writes the C++
// source of the embedded asset table. Usage: kelvo-asset-gen DIST_DIR OUT_DIR
//
// Compressed files are kept under OUT_DIR/blobs by the digest of their input, so an unchanged file
// is not compressed again, and the table source is rewritten only when its text changes, so an
// unchanged interface triggers no recompilation.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// The type an asset is served with: by its leading bytes for images (a file may carry a name
// that does not match its format), else by its extension.
std::string content_type(const fs::path& path, const std::string& bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".otf") return "font/otf";
  if (ext == ".woff") return "font/woff";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The script bundle the page loads: the module named by index.html's script element, or the only
// script under assets/ when the page names none.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo-asset-gen DIST_DIR OUT_DIR\n");
    return 64;
  }
  const fs::path dist = argv[1], out_dir = argv[2];
  std::error_code ec;
  fs::create_directories(out_dir / "blobs", ec);

  struct Entry {
    std::string key, type, blob;
  };
  std::vector<Entry> entries;
  std::vector<std::string> keys;
  std::string index_html;
  std::vector<std::pair<std::string, std::string>> contents;  // key, bytes (scripts only)

  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), dist);
    const std::string key = "/" + rel.generic_string();
    auto bytes = read_file(it->path());
    if (!bytes) {
      std::fprintf(stderr, "kelvo-asset-gen: cannot read %s\n", it->path().c_str());
      return 1;
    }
    const fs::path blob = fs::absolute(out_dir / "blobs" / (hex(sha256(*bytes)) + ".br"));
    if (!fs::exists(blob)) {
      auto packed = compress(*bytes);
      if (!packed || !write_file(blob, *packed)) {
        std::fprintf(stderr, "kelvo-asset-gen: cannot compress %s\n", key.c_str());
        return 1;
      }
    }
    if (key == "/index.html") index_html = *bytes;
    if (key.ends_with(".js")) contents.emplace_back(key, *bytes);
    entries.push_back({key, content_type(rel, *bytes), blob.string()});
    keys.push_back(key);
  }
  if (ec) {
    std::fprintf(stderr, "kelvo-asset-gen: cannot list %s: %s\n", dist.c_str(),
                 ec.message().c_str());
    return 1;
  }
  if (index_html.empty()) {
    std::fprintf(stderr, "kelvo-asset-gen: %s has no index.html\n", dist.c_str());
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::string script_hash;
  if (auto bundle = script_bundle(index_html, keys)) {
    auto found = std::find_if(contents.begin(), contents.end(),
                              [&](const auto& c) { return c.first == *bundle; });
    if (found == contents.end()) {
      std::fprintf(stderr, "kelvo-asset-gen: the page loads %s, which is missing\n",
                   bundle->c_str());
      return 1;
    }
    script_hash = "'sha256-" + base64(sha256(found->second)) + "'";
  }

  std::ostringstream src;
  std::ostringstream asm_text;
  asm_text << ".section .rodata\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    asm_text << ".balign 16\n"
             << "kelvo_asset_" << i << ":\n"
             << ".incbin " << cpp_string(entries[i].blob) << "\n"
             << "kelvo_asset_" << i << "_end:\n";
  }
  asm_text << ".previous\n";

  auto c_literal = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') {
        out += "\\n\"\n    \"";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };

  src << "// Generated by kelvo-asset-gen from the interface's build output. Do not edit.\n"
      << "#include \"context/context.hpp\"\n\n#include <array>\n\n"
      << "asm(" << c_literal(asm_text.str()) << ");\n\n"
      << "extern \"C\" {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "extern const unsigned char kelvo_asset_" << i << "[];\n"
        << "extern const unsigned char kelvo_asset_" << i << "_end[];\n";
  }
  src << "}\n\nnamespace context {\nnamespace {\n\n"
      << "const std::array<Asset, " << entries.size() << "> ASSETS = {{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    src << "    {" << cpp_string(entries[i].key) << ", " << cpp_string(entries[i].type)
        << ", {kelvo_asset_" << i << ", static_cast<std::size_t>(kelvo_asset_" << i
        << "_end - kelvo_asset_" << i << ")}},\n";
  }
  src << "}};\n\nconstexpr std::array<std::string_view, 1> HASHED_PAGES = {\"/index.html\"};\n\n"
      << "}  // namespace\n\n"
      << "AssetTable embedded_assets() {\n"
      << "  return AssetTable(ASSETS, " << cpp_string(script_hash) << ", HASHED_PAGES);\n"
      << "}\n\n}  // namespace context\n";

  const fs::path table = out_dir / "assets_table.cpp";
  const std::string text = src.str();
  if (read_file(table) != text && !write_file(table, text)) {
    std::fprintf(stderr, "kelvo-asset-gen: cannot write %s\n", table.c_str());
    return 1;
  }
  return 0;
}
