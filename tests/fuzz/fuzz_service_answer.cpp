// The readers of the service's answers: the error conversion, the download grant and the granted
// path check never crash, and what they accept keeps its promises.
#include "catalog/api.hpp"
#include "installer/download.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const long status = size > 0 ? 400 + data[0] % 200 : 500;
  auto error = api::TeskApi::api_error(status, text);
  if (error.find(": ") == std::string::npos) std::abort();
  if (status == 429 && error != "rate_limited: Please wait a few seconds before trying again.") std::abort();

  auto grant = api::TeskApi::decode<api::DownloadAuthorisation>(api::Answer{200, std::string(text)});
  if (grant) {
    if (auto path = installer::safe_download_path(grant->downloadPath)) {
      if (!path->starts_with("/downloads/") || path->find("..") != std::string::npos) std::abort();
    }
  } else if (!grant.error().starts_with("Kelvo Audio returned an invalid response: ")) {
    std::abort();
  }
  return 0;
}
