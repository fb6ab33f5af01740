// The reader of property lists in the old text form: never crash; a string it finds is UTF-8, and
// the version reader that falls back to it never answers a blank version.
#include "catalog/installed.hpp"
#include "catalog/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = app::text_plist_string(text, "CFBundleShortVersionString");
  if (value && !text::is_utf8(*value)) std::abort();
  auto version = app::plist_short_version(text);
  if (version && version->empty()) std::abort();
  return 0;
}
