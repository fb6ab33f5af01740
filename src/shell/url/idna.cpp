// Domain to ASCII: ASCII labels are lower-cased and their "xn--" forms checked here; the
// characters of every other label are mapped and checked by libidn2's UTS #46 processing
// (non-transitional) and the label is encoded as an A-label.
#include <idn2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/url/internal.hpp"

namespace url::detail {
namespace {

bool is_ascii(std::u32string_view text) {
  for (const char32_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The full stops that UTS #46 maps to "." and so separate labels.
bool is_label_separator(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

std::uint32_t adapt(std::uint64_t delta, std::uint32_t points, bool first) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return static_cast<std::uint32_t>(k + (base - tmin + 1) * delta / (delta + skew));
}

// RFC 3492 decoding of the part after "xn--".
std::optional<std::u32string> punycode_decode(std::string_view input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26;
  std::u32string output;
  std::size_t start = 0;
  if (const auto delimiter = input.rfind('-'); delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(input[i]));
    }
    start = delimiter + 1;
  }
  std::uint32_t n = 128;
  std::uint32_t bias = 72;
  std::uint64_t i = 0;
  for (std::size_t in = start; in < input.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      const char c = input[in++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else {
        return std::nullopt;
      }
      i += digit * w;
      if (i > 0x10FFFF * std::uint64_t{64}) return std::nullopt;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (w > 0x10FFFF * std::uint64_t{64}) return std::nullopt;
    }
    const auto length = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    const std::uint64_t code = n + i / length;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    n = static_cast<std::uint32_t>(code);
    i %= length;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

// RFC 3492 encoding; the caller puts "xn--" in front.
std::string punycode_encode(std::u32string_view input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26;
  const auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string output;
  for (const char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic;
  if (basic > 0) output.push_back('-');
  std::uint32_t n = 128;
  std::uint32_t bias = 72;
  std::uint64_t delta = 0;
  while (handled < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += std::uint64_t{m - n} * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        output.push_back(digit(static_cast<std::uint32_t>(t + (q - t) % (base - t))));
        q = (q - t) / (base - t);
      }
      output.push_back(digit(static_cast<std::uint32_t>(q)));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII of one label through libidn2.
std::optional<std::string> idn2_label(const std::string& label) {
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw),
                                IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

bool valid_a_label(const std::string& label);

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// A label with characters beyond ASCII. libidn2 maps and checks it as UTS #46 says, but then also
// applies IDNA2008's rules, which refuse the ASCII symbols and hyphen positions that the URL
// standard allows (UseSTD3ASCIIRules and CheckHyphens are off). So only the runs between ASCII
// symbols go through libidn2; their mapped forms are joined with the symbols and encoded here.
std::optional<std::string> international_label(std::u32string_view label) {
  const auto is_symbol = [](char32_t c) { return c < 0x80 && !is_ascii_alphanumeric(c); };
  // The label as UTS #46 maps it, from libidn2's A-label of each run.
  std::u32string mapped;
  for (std::size_t start = 0; start < label.size();) {
    if (is_symbol(label[start])) {
      mapped.push_back(label[start++]);
      continue;
    }
    std::size_t end = start;
    while (end < label.size() && !is_symbol(label[end])) ++end;
    const auto run = idn2_label(encode_utf8(label.substr(start, end - start)));
    if (!run) return std::nullopt;
    if (run->starts_with("xn--")) {
      const auto decoded = punycode_decode(std::string_view(*run).substr(4));
      if (!decoded) return std::nullopt;
      mapped += *decoded;
    } else {
      for (const char c : *run) mapped.push_back(static_cast<unsigned char>(c));
    }
    start = end;
  }
  if (is_ascii(mapped)) {
    std::string ascii = encode_utf8(mapped);
    // A label that maps to "xn--..." must be a valid A-label itself.
    if (ascii.starts_with("xn--") && !valid_a_label(ascii)) return std::nullopt;
    return ascii;
  }
  if (mapped.starts_with(U"xn--")) return std::nullopt;
  // libidn2 refuses a label whose ASCII form is longer than DNS allows (63 octets); a label joined
  // from several runs is held to the same limit, which also keeps the encoding's work small.
  constexpr std::size_t max_label = 63;
  if (mapped.size() > max_label) return std::nullopt;
  std::string encoded = "xn--" + punycode_encode(mapped);
  if (encoded.size() > max_label) return std::nullopt;
  return encoded;
}

// An ASCII label that claims to be an A-label must decode to a label that maps and encodes back
// to it. (A label that decodes to ASCII only is let through, as browsers do.)
bool valid_a_label(const std::string& label) {
  const auto decoded = punycode_decode(std::string_view(label).substr(4));
  if (!decoded || decoded->empty()) return false;
  if (is_ascii(*decoded)) return true;
  const auto again = international_label(*decoded);
  return again && *again == label;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < domain.size() && !is_label_separator(domain[end])) ++end;
    const std::u32string_view label = domain.substr(start, end - start);
    if (is_ascii(label)) {
      std::string ascii;
      for (const char32_t c : label) {
        ascii.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 0x20 : c));
      }
      if (ascii.starts_with("xn--") && !valid_a_label(ascii)) {
        return std::unexpected("invalid international domain name");
      }
      result += ascii;
    } else {
      const auto ascii = international_label(label);
      if (!ascii) return std::unexpected("invalid international domain name");
      result += *ascii;
    }
    if (end == domain.size()) break;
    result.push_back('.');
    start = end + 1;
  }
  if (result.empty()) return std::unexpected("empty host");
  return result;
}

}  // namespace url::detail
