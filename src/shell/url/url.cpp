// The basic URL parser (absolute URLs, no base, no state override) and the URL serialiser.
#include "shell/url/url.hpp"

#include <array>

#include "shell/url/internal.hpp"

namespace url {

namespace {

using detail::append_utf8;
using detail::encode_utf8;

// This sentinel lies above every code point. code_at returns it outside the input, and the states
// compare against it to detect the end.
constexpr char32_t kEof = 0xFFFFFFFF;

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
// file has no default port, so none of its ports is ever dropped as the default.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// A linear search over the six entries; a non-special scheme gives nullptr.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 0x20 : c; }

// The percent-encode sets, for ASCII code points (everything beyond U+007E is in every set).
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
// The fragment set and the query set each add their own characters to the C0 control set.
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == U' ' || c == U'"' || c == U'#' || c == U'<' || c == U'>';
}
// The special-query set, used by special schemes, adds only the apostrophe to the query set.
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == U'\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == U'?' || c == U'`' || c == U'{' || c == U'}';
}
// The sets nest: C0 control, then query, then path, then userinfo, each extending the one before.
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == U'/' || c == U':' || c == U';' || c == U'=' || c == U'@' ||
         (c >= U'[' && c <= U'^') || c == U'|';
}

// A code point outside the set is ASCII, since everything above U+007E is in every set, so it is
// written as one byte. Otherwise each of its UTF-8 bytes becomes %XX, so U+00E9 becomes "%C3%A9".
void percent_encode(std::string& out, char32_t c, bool (*in_set)(char32_t)) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (const char b : bytes) detail::append_percent_byte(out, static_cast<unsigned char>(b));
}

// Only `a` is lowered, so callers pass `b` already in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// These checks run on the percent-encoded segment, so "%2E" and "%2e" also count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The raw form also accepts '|' as the second character; the normalised form below accepts only
// ':'.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == U':' || s[1] == U'|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// In run, each turn of the loop hands one code point to the current state. A state that steps `p`
// back makes the next state read the same code point again.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

class Parser {
 public:
  static std::expected<Url, std::string> run(std::string_view text);
};

std::expected<Url, std::string> Parser::run(std::string_view text) {
  // Decoding first lets every later step index whole code points instead of bytes.
  std::u32string input = detail::decode_utf8(text);
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are ignored.
  std::size_t first = 0;
  while (first < input.size() && input[first] <= 0x20) ++first;
  std::size_t last = input.size();
  while (last > first && input[last - 1] <= 0x20) --last;
  std::u32string cleaned;
  cleaned.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (input[i] != U'\t' && input[i] != U'\n' && input[i] != U'\r') cleaned.push_back(input[i]);
  }
  input = std::move(cleaned);

  // `buffer` collects the pending text of whichever part is being read: the scheme, the authority,
  // the host, the port, a path segment or the query.
  Url url;
  const SpecialScheme* special = nullptr;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  const auto size = static_cast<std::ptrdiff_t>(input.size());
  // Any index below 0 or at or past the end reads as kEof.
  const auto code_at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : kEof; };
  const auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };

  // `p` runs up to one past the last code point, so each chain of states sees kEof, and the check
  // at the bottom of the loop ends it.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = code_at(p);
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail("missing scheme");
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == U'+' || c == U'-' || c == U'.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == U':') {
          url.scheme_ = encode_utf8(buffer);
          special = special_scheme(url.scheme_);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (code_at(p + 1) == U'/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Without a '/', as in "mailto:x@y", the rest up to '?' or '#' is one opaque string.
            url.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          return fail("missing scheme");
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == U'/' && code_at(p + 1) == U'/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any run of '/' and '\' before the authority is skipped, so "http:\\\\h" and "http:h"
        // both reach host h.
        if (c != U'/' && c != U'\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == U'/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == U'@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t code : buffer) {
            // Only the first ':' separates the username from the password; any later ':' is
            // encoded as "%3A".
            if (code == U':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password_ : url.username_, code, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
          if (at_sign_seen && buffer.empty()) return fail("missing host after credentials");
          // `p` rewinds so that, after ++p, the Host state rereads the host text from its first
          // code point. With "b/" buffered after '@', `p` moves from '/' back to '@', and ++p
          // lands on 'b'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address, not to the port.
        if (c == U':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          // A host of a non-special scheme is parsed as opaque.
          auto host = detail::parse_host(encode_utf8(buffer), !special);
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
          // The step back lets PathStart see the delimiter itself.
          --p;
          // Only special schemes require a host here; a non-special one passes the empty text to
          // parse_host.
          if (special && buffer.empty()) return fail("missing host");
          auto host = detail::parse_host(encode_utf8(buffer), !special);
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == U'[') inside_brackets = true;
          if (c == U']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
          if (!buffer.empty()) {
            // The value is checked after each digit, so it never passes 655359 (65535 * 10 + 9)
            // before failing, and the 32-bit accumulator cannot overflow.
            std::uint32_t port = 0;
            for (const char32_t d : buffer) {
              port = port * 10 + (d - U'0');
              if (port > 65535) return fail("invalid port: out of range");
            }
            if (special && special->default_port == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other character, such as a letter, makes the port invalid.
          return fail("invalid port");
        }
        break;

      case State::File:
        // A file URL always has a host, possibly an empty one.
        url.host_ = std::string();
        if (c == U'/' || c == U'\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == U'/' || c == U'\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == U'/' || c == U'\\' || c == U'?' || c == U'#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter is not a host: it stays in the buffer as the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(encode_utf8(buffer), false);
            if (!host) return fail(host.error());
            // "localhost" becomes the empty host of a file URL.
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        // For a special scheme, a leading '/' or '\' is consumed; any other character is reread as
        // the start of the path.
        if (special) {
          state = State::Path;
          if (c != U'/' && c != U'\\') --p;
        } else if (c == U'?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == U'#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != U'/') --p;
        }
        break;

      case State::Path:
        // A segment ends at '/', at '?', at '#', at the end of the input, and also at '\' for a
        // special scheme.
        if (c == kEof || c == U'/' || (special && c == U'\\') || c == U'?' || c == U'#') {
          const bool slash = c == U'/' || (special && c == U'\\');
          std::string segment;
          // Encoding comes first so that the dot checks see the "%2e" forms.
          for (const char32_t code : buffer) percent_encode(segment, code, in_path_set);
          if (is_double_dot(segment)) {
            // Shorten the path, keeping a lone Windows drive letter of a file URL.
            if (!url.path_.empty() &&
                !(url.scheme_ == "file" && url.path_.size() == 1 &&
                  is_normalized_windows_drive_letter(url.path_[0]))) {
              url.path_.pop_back();
            }
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              segment[1] = ':';
            }
            url.path_.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == U'?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == U'#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::OpaquePath:
        if (c == U'?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == U'#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // The opaque path is encoded with the C0 control set only, so spaces and other ASCII
          // stay as they are.
          percent_encode(*url.opaque_path_, c, in_c0_control_set);
        }
        break;

      case State::Query:
        // The query is collected until '#' or the end, then encoded all at once; a special scheme
        // also encodes the apostrophe.
        if (c == U'#' || c == kEof) {
          for (const char32_t code : buffer) {
            percent_encode(*url.query_, code, special ? in_special_query_set : in_query_set);
          }
          buffer.clear();
          if (c == U'#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        // The fragment is encoded one code point at a time as it is read.
        if (c != kEof) percent_encode(*url.fragment_, c, in_fragment_set);
        break;
    }
    // This runs after the state has handled the code point at `p`, so a state that stepped back at
    // the end gives the next state its own turn with kEof.
    if (p >= size) break;
  }
  // The serialisation is computed once and kept, so href() returns a stored string.
  url.href_ = url.serialise();
  return url;
}

std::string Url::serialise() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::host() const {
  // A port is added only when there is a host.
  std::string out = host_.value_or(std::string());
  if (host_ && port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

// An empty query gives "", the same as an absent one; query() still tells the two apart.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

bool Url::is_special() const { return special_scheme(scheme_) != nullptr; }

std::expected<Url, std::string> parse(std::string_view input) { return Parser::run(input); }

}  // namespace url
