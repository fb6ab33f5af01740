// The catalogue reader and validation: never crash, and what they accept survives a write and a
// second read unchanged.
#include "catalog/catalog.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = catalog::parse(text);
  if (!parsed) return 0;
  auto written = catalog::write(*parsed);
  if (!written) std::abort();
  auto again = catalog::read(*written);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
