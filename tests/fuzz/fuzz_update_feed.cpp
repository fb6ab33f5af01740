// The update feed reader: never crash; a feed it accepts names a version, an https address and a
// size within the downloads' cap, so nothing larger is ever fetched.
#include "host/limits.hpp"
#include "host/update/update.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto feed = update::parse_feed(bytes);
  if (!feed) return 0;
  if (feed->version.empty() || !feed->url.starts_with("https://") || feed->size == 0 ||
      feed->size > host::DOWNLOAD_SIZE_LIMIT) {
    std::abort();
  }
  return 0;
}
