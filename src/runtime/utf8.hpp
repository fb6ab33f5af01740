// The one UTF-8 check and repair for text that comes from outside (messages, tool output, buffers).
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// `bytes` as UTF-8, each maximal ill-formed subpart replaced by U+FFFD (the "maximal subpart"
// practice of the Unicode standard, which browsers follow).
std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool utf8_valid(std::string_view bytes);

}  // namespace runtime
