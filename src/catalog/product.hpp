// Product records: what the interface shows of one catalogue product, with its installed state,
// update offer, price text and presentation.
#pragma once

#include "catalog/catalog.hpp"
#include "catalog/json_reader.hpp"
#include "catalog/settings.hpp"

#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace app {

struct Product {
  std::string id;
  std::string name;
  std::string category;
  std::string functionalType;
  std::string description;
  std::string version;                          // installed version, else the latest
  std::optional<std::string> availableVersion;  // the latest, when the installed one is older
  std::vector<std::string> formats;
  std::vector<std::string> requiredFormats;
  std::vector<std::string> installedFormats;
  std::string artwork;
  std::string accent;
  std::string nameStyle;
  std::string state;  // "available", "partial", "installed" or "update"
  bool owned = true;
  std::string releaseChannel;
  std::optional<std::string> price;
  std::string productPageUrl;
  std::string purchaseUrl;
  std::string releaseNotesUrl;
  bool operator==(const Product&) const = default;
};

// Builds the record of one catalogue product with the settings; inspects the plug-in folders.
Product build_product(catalog::CatalogProduct product, const TeskSettings& settings);

// The display text of a catalogue price ("€29", "$29.90", "29 CHF"); nothing for 0 or less.
std::optional<std::string> price_text(const catalog::CatalogPrice& price);

// The latest version of a catalogue product: its "macos-universal" release's, else its own.
std::string latest_version(const catalog::CatalogProduct& product);

// Compact JSON of one record, or of a list (the product list's answer).
std::expected<std::string, std::string> write_product(const Product& product);
std::expected<std::string, std::string> write_products(const std::vector<Product>& products);

}  // namespace app

template <>
struct json_reader::Record<app::Product> {
  using R = app::Product;
  static constexpr std::string_view name = "Product";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("category", &R::category),
      field("functionalType", &R::functionalType), field("description", &R::description),
      field("version", &R::version), field("availableVersion", &R::availableVersion), field("formats", &R::formats),
      field("requiredFormats", &R::requiredFormats), field("installedFormats", &R::installedFormats),
      field("artwork", &R::artwork), field("accent", &R::accent), field("nameStyle", &R::nameStyle),
      field("state", &R::state), field("owned", &R::owned), field("releaseChannel", &R::releaseChannel),
      field("price", &R::price), field("productPageUrl", &R::productPageUrl), field("purchaseUrl", &R::purchaseUrl),
      field("releaseNotesUrl", &R::releaseNotesUrl));
};
