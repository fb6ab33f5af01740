// Reading the update feed: a small JSON object from the maker's service, judged before anything is
// downloaded.
#include "host/update/update.hpp"

#include "host/limits.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>

namespace update {

namespace {

std::optional<Signature> decode_signature(const std::string& text) {
  // 64 bytes are 88 characters of base64 with "==" of padding.
  if (text.size() != 88 || !text.ends_with("==")) return std::nullopt;
  unsigned char out[66];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 88) != 66) return std::nullopt;
  Signature signature;
  std::copy(out, out + 64, signature.begin());
  return signature;
}

}  // namespace

std::expected<Feed, std::string> parse_feed(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const auto invalid = std::unexpected(std::string("The update feed is not valid."));
  if (!json.is_object()) return invalid;
  auto text = [&](const char* key) -> const std::string* {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* version = text("version");
  const auto* url = text("url");
  const auto* signature = text("edSignature");
  auto size = json.find("size");
  if (!version || version->empty() || !url || !url->starts_with("https://") || !signature ||
      size == json.end() || !size->is_number_unsigned()) {
    return invalid;
  }
  // The archive is downloaded whole before it is checked: a size past the downloads' cap would
  // fill the temporary folder first.
  const auto bytes = size->get<std::uint64_t>();
  if (bytes == 0 || bytes > host::DOWNLOAD_SIZE_LIMIT) return invalid;
  auto decoded = decode_signature(*signature);
  if (!decoded) return invalid;
  return Feed{*version, *url, bytes, *decoded};
}

}  // namespace update
