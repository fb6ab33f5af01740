// Numeric versions ("1.6.12"): how installed plug-ins and the application's own updates compare
// them. Shared with the update framework, which compiles this file into itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace app {

// One number per dot-separated component: its leading ASCII digits, 0 when there are none or they
// exceed 64 bits.
std::vector<std::uint64_t> numeric_version(std::string_view version);
// True when `candidate` is numerically older than `reference` (missing components count as 0).
bool version_is_older(std::string_view candidate, std::string_view reference);

}  // namespace app
