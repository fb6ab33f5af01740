// The product catalogue: its four records, their JSON reader and writer, the validation applied to
// the cache file and the built-in copy, and the built-in catalogue itself. Nothing here performs
// input or output.
#pragma once

#include "catalog/json_reader.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace catalog {

// The installer of one platform; downloads are checked against filename, size and sha256.
struct PlatformRelease {
  std::string version;
  std::string releaseDate;
  std::string releaseSummary;
  std::string releaseNotesUrl;
  std::string filename;
  std::string contentType;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const PlatformRelease&) const = default;
};

struct CatalogPrice {
  double amount = 0;
  std::string currency;
  bool operator==(const CatalogPrice&) const = default;
};

struct CatalogProduct {
  std::string id;
  std::string name;
  std::string category;
  std::string functionalType;
  std::string tagline;
  std::string shortDescription;
  std::string artworkUrl;
  std::string productPageUrl;
  std::string purchaseUrl;
  CatalogPrice price;
  std::string visibility;
  std::string releaseChannel;
  std::string version;
  std::string releaseNotesUrl;
  std::map<std::string, PlatformRelease> platforms;  // by platform key; only "macos-universal" is used
  bool operator==(const CatalogProduct&) const = default;
};

struct Catalog {
  std::uint8_t schema = 1;
  std::vector<CatalogProduct> products;
  bool operator==(const Catalog&) const = default;
};

// The platform key of the installers this application installs.
inline constexpr std::string_view MACOS_PLATFORM = "macos-universal";

// Reads a catalogue by the reading rules alone (no validation): the reader's fault otherwise.
// Used for the web service's answer.
std::expected<Catalog, std::string> read(std::string_view text);

// Compact JSON in declared key order (platforms by key, amounts with a fractional part).
std::expected<std::string, std::string> write(const Catalog& catalog);

// Reads and validates a catalogue (the cache file, the built-in copy); the first failure rejects
// the whole text with one of the catalogue's messages.
std::expected<Catalog, std::string> parse(std::string_view text);

// True for 1 to 64 bytes of a-z, 0-9, "." and "-": the identifier rule of every product lookup.
bool valid_product_id(std::string_view id);

// The built-in catalogue: pretty-printed JSON text, the last fallback when neither the service nor
// the cache yields a catalogue.
extern const std::string_view DEFAULT_CATALOG;

}  // namespace catalog

template <>
struct json_reader::Record<catalog::PlatformRelease> {
  using R = catalog::PlatformRelease;
  static constexpr std::string_view name = "PlatformRelease";
  static constexpr auto fields = std::make_tuple(
      field("version", &R::version), field("releaseDate", &R::releaseDate),
      field("releaseSummary", &R::releaseSummary), field("releaseNotesUrl", &R::releaseNotesUrl),
      field("filename", &R::filename), field("contentType", &R::contentType), field("size", &R::size),
      field("sha256", &R::sha256));
};

template <>
struct json_reader::Record<catalog::CatalogPrice> {
  using R = catalog::CatalogPrice;
  static constexpr std::string_view name = "CatalogPrice";
  static constexpr auto fields = std::make_tuple(field("amount", &R::amount), field("currency", &R::currency));
};

template <>
struct json_reader::Record<catalog::CatalogProduct> {
  using R = catalog::CatalogProduct;
  static constexpr std::string_view name = "CatalogProduct";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("category", &R::category),
      field("functionalType", &R::functionalType), field("tagline", &R::tagline),
      field("shortDescription", &R::shortDescription), field("artworkUrl", &R::artworkUrl),
      field("productPageUrl", &R::productPageUrl), field("purchaseUrl", &R::purchaseUrl),
      field("price", &R::price), field("visibility", &R::visibility), field("releaseChannel", &R::releaseChannel),
      field("version", &R::version), field("releaseNotesUrl", &R::releaseNotesUrl),
      field("platforms", &R::platforms));
};

template <>
struct json_reader::Record<catalog::Catalog> {
  using R = catalog::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::make_tuple(field("schema", &R::schema), field("products", &R::products));
};
