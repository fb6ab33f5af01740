// The legacy settings import: any XML (the file is checked to be UTF-8 first) gives a record.
#include "catalog/settings.hpp"
#include "catalog/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text::is_utf8(text)) return 0;
  const app::TeskSettings settings = app::settings_from_legacy(app::read_legacy_values(text));
  if (settings.schema != 3 || settings.language.size() != 2) std::abort();
  return 0;
}
