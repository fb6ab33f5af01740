// The parts of the framework that need no window: the asset table, content types, the served
// policy and the argument-decoding texts.
#include "host/webview/webview.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace host::webview {

// Sorting by path here is what lets find binary-search; with duplicate paths, find returns the
// first one in sorted order.
AssetTable::AssetTable(std::vector<Asset> entries, std::string script_hash)
    : entries_(std::move(entries)), script_hash_(std::move(script_hash)) {
  std::ranges::sort(entries_, {}, &Asset::path);
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  // A lower_bound on the sorted paths lands on the first entry not less than the key, so a miss is
  // either the end or a different path; a hit is returned as a copy of the Asset.
  const auto it = std::ranges::lower_bound(entries_, path, {}, &Asset::path);
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return *it;
}

// Decompresses the entry's Brotli bytes in one stream, so a missing path and a broken entry both
// come back as error text rather than as an empty body.
result<std::string> AssetTable::load(std::string_view path) const {
  const auto asset = find(path);
  if (!asset) return std::unexpected("no asset at " + std::string(path));

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("the asset decoder could not be created");

  std::string out;
  // The output is produced in 64 KiB slices; the decoder keeps its place in the input between
  // calls through available_in and next_in.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = asset->brotli.size();
  const std::uint8_t* next_in = asset->brotli.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Only the produced part of the slice is kept: with 1000 bytes of the slice left unwritten,
    // 65536 - 1000 = 64536 bytes are appended.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The slice filled before the stream ended, so the loop decodes again into the same buffer,
    // already copied out.
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Needing more input means the entry was cut short; an error means it is corrupt.
    return std::unexpected("the asset " + std::string(path) + " is corrupt");
  }
}

namespace {

// Only the text is lowered, so the suffix must already be lower case, as every extension in
// content_type is; "LOGO.PNG" then matches ".png".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool starts_with_bytes(std::string_view body, std::string_view magic) {
  // substr clamps to the body's length, so a body shorter than the magic simply compares unequal.
  return body.substr(0, magic.size()) == magic;
}

// Images are sniffed by their bytes: a file's name may promise one format and carry another.
std::optional<std::string> sniff_image(std::string_view body) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(body, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a"sv) || starts_with_bytes(body, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(body, "RIFF"sv) && body.substr(8, 4) == "WEBP"sv) return "image/webp";
  return std::nullopt;
}

}  // namespace

// The first extension that matches decides the type. For the raster image kinds, bytes that sniff
// as an image win: "a.png" holding JPEG bytes gives image/jpeg. An unknown extension still gets a
// sniffed image type, or application/octet-stream.
std::string content_type(std::string_view path, std::string_view body) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
    bool image;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8", false},
      {".htm", "text/html; charset=utf-8", false},
      {".js", "text/javascript; charset=utf-8", false},
      {".mjs", "text/javascript; charset=utf-8", false},
      {".css", "text/css; charset=utf-8", false},
      {".json", "application/json", false},
      {".svg", "image/svg+xml", false},
      {".png", "image/png", true},
      {".jpg", "image/jpeg", true},
      {".jpeg", "image/jpeg", true},
      {".gif", "image/gif", true},
      {".webp", "image/webp", true},
      {".ico", "image/vnd.microsoft.icon", false},
      {".ttf", "font/ttf", false},
      {".otf", "font/otf", false},
      {".woff", "font/woff", false},
      {".woff2", "font/woff2", false},
      {".wasm", "application/wasm", false},
      {".txt", "text/plain; charset=utf-8", false},
  };
  for (const auto& kind : kinds) {
    if (!ends_with_ci(path, kind.extension)) continue;
    if (kind.image) {
      if (auto sniffed = sniff_image(body)) return *sniffed;
    }
    return std::string(kind.type);
  }
  if (auto sniffed = sniff_image(body)) return *sniffed;
  return "application/octet-stream";
}

std::string policy_with_hash(std::string_view csp, std::string_view script_hash) {
  // With no script hash the configured policy is served as it stands.
  if (script_hash.empty()) return std::string(csp);

  // Split into directives, keeping their order and text.
  std::vector<std::string> directives;
  std::size_t start = 0;
  // Running up to and including csp.size() handles the last piece after the final ';'. The npos
  // from find is clamped to the size. Empty pieces, as from ";;" or a trailing ';', are dropped.
  while (start <= csp.size()) {
    const auto end = std::min(csp.find(';', start), csp.size());
    auto piece = csp.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) directives.emplace_back(piece);
    start = end + 1;
  }
  // Matches the bare directive name or the name followed by a space, so "script-src-elem" is not
  // taken for "script-src"; only the first match is used.
  const auto named = [&](std::string_view name) {
    return std::ranges::find_if(directives, [&](const std::string& d) {
      return d == name || d.starts_with(std::string(name) + " ");
    });
  };
  if (auto script = named("script-src"); script != directives.end()) {
    *script += " " + std::string(script_hash);
  } else {
    std::string sources = "'self'";
    if (auto fallback = named("default-src"); fallback != directives.end()) {
      // 12 is the length of "default-src ", so the script-src copies default-src's sources.
      // "default-src 'self' data:" gives "script-src 'self' data: <hash>", and a bare
      // "default-src" gives "script-src <hash>".
      sources = fallback->size() > 12 ? fallback->substr(12) : std::string();
    }
    directives.push_back("script-src " + sources + (sources.empty() ? "" : " ") +
                         std::string(script_hash));
  }
  std::string out;
  // Rejoins the directives with "; ", so the spacing around separators is normalised in the served
  // policy.
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

// For command "save", key "path" and message "missing" this gives: invalid args `path` for command
// `save`: missing.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace detail {

// Integers and floats are told apart by the value's type, and strings are dumped with their JSON
// quotes. Arrays and objects are named only, not printed.
std::string json_type_phrase(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

}  // namespace detail

}  // namespace host::webview
