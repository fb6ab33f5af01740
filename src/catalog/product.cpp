/*
 * Turns one catalogue product and the user's settings into the record the interface shows, and
 * encodes such records as JSON. build_product takes the installed formats and version from
 * inspect_product, derives the required formats from the settings, compares the installed version
 * with latest_version to choose a state, then adds presentation, price text and the catalogue's
 * own strings. price_text and latest_version are also used on their own.
 */
#include "catalog/product.hpp"

#include "catalog/installed.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace app {

namespace {

// The views point at string literals, so they stay valid after presentation returns.
struct Presentation {
  std::string_view artwork, accent, name_style;
};

// Any id not listed, the empty one included, gets the pellin look.
Presentation presentation(std::string_view id) {
  if (id == "kelvo.zavel") return {"/assets/zavel-art.png", "#c89a6d", "zavel"};
  if (id == "kelvo.quilem") return {"/assets/quilem-art.png", "#ef6457", "quilem"};
  if (id == "kelvo.ondrail") return {"/assets/ondrail-art.jpg", "#b8d2ba", "ondrail"};
  if (id == "kelvo.borvane") return {"/assets/borvane-art.png", "#e9875f", "climate"};
  return {"/assets/pellin-art.png", "#aab9f0", "pellin"};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::optional<std::string> price_text(const catalog::CatalogPrice& price) {
  // Written as a negation so that a NaN amount also yields nothing.
  if (!(price.amount > 0)) return std::nullopt;
  // Whole amounts without decimals, others with two, rounded to nearest with exact ties to even.
  // Always "." as the decimal separator: std::to_chars does not follow the process locale, which
  // the web-view framework sets from the environment.
  char buffer[400];
  // For example, 29.0 gives "29" and 29.9 gives "29.90".
  const bool whole = price.amount == std::trunc(price.amount);
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, price.amount, std::chars_format::fixed, whole ? 0 : 2);
  if (written.ec != std::errc()) return std::nullopt;  // the buffer holds the longest fixed form of a double
  const std::string amount(buffer, written.ptr);
  if (price.currency == "EUR") return "\u20ac" + amount;
  if (price.currency == "USD") return "$" + amount;
  if (price.currency == "GBP") return "\u00a3" + amount;
  // Unlisted currencies put the code after the amount, as in "29 CHF".
  return amount + " " + price.currency;
}

std::string latest_version(const catalog::CatalogProduct& product) {
  auto release = product.platforms.find(std::string(catalog::MACOS_PLATFORM));
  return release != product.platforms.end() ? release->second.version : product.version;
}

Product build_product(catalog::CatalogProduct product, const TeskSettings& settings) {
  const InstallationState installed = inspect_product(product.id, settings);
  Product p;
  p.formats = {"VST3", "AU"};
  if (settings.installVst3) p.requiredFormats.push_back("VST3");
  if (settings.installAudioUnit) p.requiredFormats.push_back("AU");
  // With neither format chosen, VST3 is still required, so the missing test never runs over an
  // empty list.
  if (p.requiredFormats.empty()) p.requiredFormats.push_back("VST3");
  p.installedFormats = installed.installed_formats;

  const bool missing = std::any_of(p.requiredFormats.begin(), p.requiredFormats.end(),
                                   [&](const std::string& f) { return !contains(p.installedFormats, f); });
  const std::string latest = latest_version(product);
  // Counts as outdated only when some version is installed.
  const bool outdated = installed.installed_version && version_is_older(*installed.installed_version, latest);

  // The order matters: nothing installed means "available" even if outdated, and a missing
  // required format outranks an older version, so VST3 installed, AU required and an older version
  // give "partial".
  if (p.installedFormats.empty()) p.state = "available";
  else if (missing) p.state = "partial";
  else if (outdated) p.state = "update";
  else p.state = "installed";
  p.version = installed.installed_version.value_or(latest);
  if (outdated) p.availableVersion = latest;

  // product.id is read here and by inspect_product above, before it is moved out below.
  const Presentation look = presentation(product.id);
  p.artwork = look.artwork;
  p.accent = look.accent;
  p.nameStyle = look.name_style;
  p.price = price_text(product.price);
  p.owned = true;
  p.id = std::move(product.id);
  p.name = std::move(product.name);
  p.category = std::move(product.category);
  p.functionalType = std::move(product.functionalType);
  p.description = std::move(product.shortDescription);
  p.releaseChannel = std::move(product.releaseChannel);
  p.productPageUrl = std::move(product.productPageUrl);
  p.purchaseUrl = std::move(product.purchaseUrl);
  p.releaseNotesUrl = std::move(product.releaseNotesUrl);
  return p;
}

std::expected<std::string, std::string> write_product(const Product& product) { return json_reader::write(product); }

std::expected<std::string, std::string> write_products(const std::vector<Product>& products) {
  return json_reader::write(products);
}

}  // namespace app
