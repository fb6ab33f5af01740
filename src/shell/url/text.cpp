// UTF-8 and percent-encoding helpers of the URL parser, and the white-space trim of link texts.
#include "shell/url/internal.hpp"
#include "shell/url/url.hpp"

namespace url::detail {

// Each step reads one code point: the lead byte gives the number of continuation bytes and the
// first payload bits. For example, E2 82 AC yields 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82
// << 6) | 0x2C = U+20AC.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // These bounds apply to the first continuation byte only. Narrowing them for E0, ED, F0 and F4
    // makes overlong forms, surrogates and values above U+10FFFF fail at that byte.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
      need = 2;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
      need = 3;
      cp = lead & 0x07u;
    } else {
      // The lead bytes C0, C1 and F5..FF, and a continuation byte with no lead, each become one
      // U+FFFD and consume one byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size()) {
        ok = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[j]);
      if (next < lower || next > upper) {
        ok = false;
        break;
      }
      // After the first continuation byte, every later one may take any value from 80 to BF.
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // A broken sequence becomes one replacement character; the byte that broke it is read again.
    out.push_back(ok ? cp : char32_t{0xFFFD});
    // For the bytes E2 82 41, the scan stops at 41 with j pointing to it, so the output is U+FFFD
    // followed by 'A'.
    i = j;
  }
  return out;
}

// The range of the code point picks one to four bytes: the lead byte carries the high bits, and
// each following byte carries six bits under the 0x80 marker.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_byte(std::string& out, unsigned char byte) {
  // The byte is indexed by nibble, so 0x2F becomes "%2F".
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it: "a%2fb" becomes "a/b", while "%4" at the end or "%zz"
    // is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace url::detail

namespace url {

namespace {
// The byte length of the Unicode White_Space character that starts at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // byte() returns 0 past the end, so a lookahead never leaves the view, and 0 matches no branch
  // below.
  const auto byte = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  // These are U+0085 and U+00A0.
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}
}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  // Trailing characters are removed one at a time until the end of the text holds no white space.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The character found at size-n must be exactly n bytes long. For a text ending in E3 80 80,
      // n = 1 and n = 2 land on continuation bytes and find nothing; n = 3 finds U+3000 and
      // removes all three bytes.
      if (white_space_at(text, text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace url
