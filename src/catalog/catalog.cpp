/*
 * Turns catalogue JSON into records and back through the generic record reader, and adds the
 * catalogue's own checks on top. parse reads the text first, then checks the schema number and
 * walks the products in order, returning at the first product or release that breaks a rule. The
 * helpers test for text that is blank after Unicode trimming, for membership in a fixed word list,
 * and for a 64-character hexadecimal digest.
 */
#include "catalog/catalog.hpp"

#include "catalog/text.hpp"

namespace catalog {

namespace {

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}

bool hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Upper and lower case hex digits are both accepted, so a digest passes in either case.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

bool valid_product_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<Catalog, std::string> read(std::string_view text) { return json_reader::read<Catalog>(text); }

std::expected<std::string, std::string> write(const Catalog& catalog) { return json_reader::write(catalog); }

std::expected<Catalog, std::string> parse(std::string_view text) {
  auto catalog = read(text);
  if (!catalog) return std::unexpected("The Kelvo catalogue is invalid: " + catalog.error());
  if (catalog->schema != 1) return std::unexpected("The catalogue schema is not supported.");
  for (const CatalogProduct& p : catalog->products) {
    if (!valid_product_id(p.id)) return std::unexpected("The product identifier is invalid.");
    const std::string entry_invalid = "The catalogue entry for " + p.id + " is invalid.";
    // Blank means empty after trimming, so a name made only of spaces fails just as an empty one
    // does.
    if (blank(p.name) || blank(p.functionalType) || blank(p.shortDescription)) return std::unexpected(entry_invalid);
    if (!one_of(p.category, {"effect", "instrument", "sound-library"}) ||
        !one_of(p.visibility, {"public", "private", "unlisted"}) || !one_of(p.releaseChannel, {"stable", "beta"}))
      return std::unexpected(entry_invalid);
    if (p.platforms.empty()) return std::unexpected(entry_invalid);
    for (const auto& [key, release] : p.platforms) {
      // A zero size is rejected, so every listed installer has at least one byte to check against
      // its digest.
      if (blank(release.version) || blank(release.filename) || release.size == 0 || !hex_digest(release.sha256))
        return std::unexpected("The release metadata for " + p.id + " is invalid.");
    }
  }
  return catalog;
}

}  // namespace catalog
