/*
 * Trims white space from UTF-8 text and checks that bytes are well-formed UTF-8. trim_unicode
 * steps over code points with decode_at, a lenient decoder that doesn't check for overlong forms
 * or surrogates, while is_utf8 applies those checks and the U+10FFFF limit. A byte that cannot
 * start or complete a sequence decodes to 0xFFFFFFFF, which is never white space, so trimming
 * stops there.
 */
#include "catalog/text.hpp"

#include <cstdint>

namespace text {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `i`; `length` is set to its byte count (1 for a bad byte,
// which then never counts as white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) need = 1, c = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) need = 2, c = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) need = 3, c = b0 & 0x07;
  else return 0xFFFFFFFF;
  // The sequence occupies bytes i to i + need, so a lead byte too close to the end is treated as a
  // bad byte.
  if (i + need >= s.size()) return 0xFFFFFFFF;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b & 0x3F);
  }
  length = need + 1;
  return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Leading white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(s, start, length))) break;
    start += length;
  }
  s.remove_prefix(start);
  // Trailing white space: step back over continuation bytes to the start of the last code point.
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
    std::size_t length = 0;
    const char32_t c = decode_at(s, begin, length);
    // Only a code point that ends exactly at the end is trimmed; e.g. "a\xC2\xA0" decodes U+00A0
    // from index 1 with length 2, and 1 + 2 == 3, so it becomes "a".
    if (begin + length != s.size() || !is_white_space(c)) break;
    s.remove_suffix(length);
  }
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(blanks);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint32_t c = 0;
    std::uint32_t min = 0;
    // Leads C0 and C1 only start overlong forms and are rejected here; E0 leads are caught by the
    // minimum at 579, e.g. E0 80 80 decodes to 0, below 0x800.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1, c = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) need = 2, c = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3, c = b0 & 0x07, min = 0x10000;
    else return false;
    if (s.size() - i <= need) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

}  // namespace text
