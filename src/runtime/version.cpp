/*
 * Turns dot-separated version text into one number per component and compares two versions
 * component by component, padding the shorter with zeros.
 */
#include "runtime/version.hpp"

#include <algorithm>
#include <limits>

namespace app {

std::vector<std::uint64_t> numeric_version(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view component = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : component) {
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Flags overflow before the multiply can wrap; the loop still runs on, but the wrapped value
      // is discarded when the component is pushed as 0.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
    numbers.push_back(overflow ? 0 : value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool version_is_older(std::string_view candidate, std::string_view reference) {
  const auto a = numeric_version(candidate);
  const auto b = numeric_version(reference);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    // "1.10" against "1.9" gives [1,10] and [1,9], which differ at index 1, and 10 < 9 is false,
    // so it is not older; "1.6" against "1.6.0" pads to equal and returns false.
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace app
