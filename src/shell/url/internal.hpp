// Pieces of the URL parser shared between its source files; not part of the public interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace url::detail {

// UTF-8 to code points; every invalid or truncated sequence becomes one U+FFFD per maximal subpart.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The value of an ASCII hex digit, or -1.
int hex_digit(char c);

// Appends "%XX" (upper-case hex) for one byte.
void append_percent_byte(std::string& out, unsigned char byte);

// Replaces each "%XX" (two hex digits) by the byte it names; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// The host parser: `input` is the host text as written (UTF-8). The result is the serialised host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with the options the URL standard uses (non-transitional processing, no hyphen
// and no DNS length checks, joiners and bidi checked).
std::expected<std::string, std::string> domain_to_ascii(std::u32string_view domain);

}  // namespace url::detail
