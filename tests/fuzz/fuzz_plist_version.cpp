// The bundle version reader over binary and XML property lists: never crash; a version is never
// blank.
#include "catalog/installed.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto version = app::plist_short_version(bytes);
  if (version && version->empty()) std::abort();
  (void)app::numeric_version(bytes);
  return 0;
}
