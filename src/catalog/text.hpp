// Small text helpers shared by the catalogue, the settings and the installed-state inspection.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Removes white space in the Unicode sense (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Removes ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii(std::string_view s);
// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace text
