// The host parser: IPv6 in brackets, opaque hosts of non-special URLs, domains with IPv4 numbers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/url/internal.hpp"

namespace url::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that split or end a host inside a URL; neither an opaque host nor a domain may hold
// one.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse C0 controls, '%' and DEL; the check runs on the mapped result, after
// percent-decoding.
bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Never empty: "" gives one empty part and "a." gives "a" and "", so callers can call back().
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x. Values
// beyond 2^32 saturate; they fail later either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and parses as 0; a lone "0" stays decimal because both prefixes
  // need two characters.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Growth stops at 2^40, which avoids overflow yet keeps the value above every limit parse_ipv4
    // accepts.
    if (value < (std::uint64_t{1} << 40)) value = value * radix + static_cast<unsigned>(digit);
  }
  return value;
}

// Whether the domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A trailing dot is ignored, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Any all-digit label counts, even "09", which is invalid as octal, so such a host goes to
  // parse_ipv4 and is refused rather than kept as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  // Only one trailing empty part is dropped; an empty part elsewhere fails as not a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 address: a part is not a number");
    numbers.push_back(*number);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address: a part is out of range");
  }
  // The last part fills the remaining bytes: with n parts it must be below 2^(8*(5-n)), so below
  // 2^8 for four parts and below 2^32 for one.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return std::unexpected("invalid IPv4 address: out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto eof = [&] { return p >= text.size(); };
  const std::unexpected<std::string> invalid("invalid IPv6 address");

  // A leading colon must be "::"; compress records the piece index after the gap, and pieces
  // parsed later are moved to the end below.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    // A ninth piece is refused.
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      // A second "::" is refused.
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is left unread and fails the separator check.
    while (length < 4 && !eof() && hex_digit(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return invalid;
      // The hex digits just read are re-read as dotted decimal, which needs two free pieces, so at
      // most six may precede it.
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (eof() || !is_digit(at(p))) return invalid;
        while (!eof() && is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      // A single trailing colon is refused.
      if (eof()) return invalid;
    } else if (!eof()) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      // Pieces after the gap are swapped to the end, last first: "1::2" leaves 1 at index 0 and 2
      // at index 2 with compress 2, and one swap moves the 2 to index 7.
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> run_start;
  // Starting at 1 compresses only runs of two or more zero pieces, and the strict comparison keeps
  // the first of equal runs.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // The previous piece already wrote one colon, so the middle needs only one more;
      // [1,0,0,0,0,0,0,2] serialises as "[1::2]".
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string hex;
    // Lower-case hex without leading zeros; a zero piece still writes "0".
    for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Nothing is decoded or lower-cased: control and non-ASCII bytes are percent-encoded, and
// everything else, '%' included, is kept.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) return std::unexpected("invalid host: forbidden character");
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) {
      append_percent_byte(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or an unclosed bracket fails; the brackets are stripped before parsing.
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An empty opaque host passes; an empty domain does not.
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected("missing host");
  // Percent-decoding and UTF-8 decoding come before mapping, so an escaped label is checked like a
  // typed one.
  auto ascii = domain_to_ascii(decode_utf8(percent_decode(input)));
  if (!ascii) return ascii;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected("invalid host: forbidden character");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace url::detail
