// The settings reader: never crash, and an accepted record survives a write and a second read.
#include "catalog/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = app::read_settings(text);
  if (!settings) return 0;
  auto written = app::write_settings(*settings);
  if (!written) std::abort();
  auto again = app::read_settings(*written);
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
