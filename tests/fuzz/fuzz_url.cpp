// libFuzzer target: any text either fails to parse or parses to a URL whose serialisation parses
// back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)url::trim_white_space(text);
  const auto parsed = url::parse(text);
  if (!parsed) return 0;
  const auto again = url::parse(parsed->href());
  if (!again || again->href() != parsed->href()) std::abort();
  return 0;
}
