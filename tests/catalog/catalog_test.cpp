/*
 * Tests the catalogue module. The built-in default catalogue text is parsed and checked field by
 * field. A table of one-edit mutations of that text is then run through catalog::parse to fix
 * which changes are accepted and which exact error each rejection gives. Faults raised while
 * reading JSON into records are told apart from validation faults by a shared prefix, a position
 * and the record name. Finally, the compact writer is checked for spacing and key order, and for
 * an exact round trip through catalog::read.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// Parsing into ordered_json keeps the key order through edits and re-dumps. Each caller gets a
// fresh copy of the built-in text.
ordered_json builtin() { return ordered_json::parse(catalog::DEFAULT_CATALOG); }

// The rows follow catalogue order. The test expects the first product to be public and stable at
// 29 EUR, and the others to be private betas priced at 0 EUR.
TEST(DefaultCatalog, HasTheFiveProductsAndPassesValidation) {
  auto parsed = catalog::parse(catalog::DEFAULT_CATALOG);
  ASSERT_TRUE(parsed) << parsed.error();
  struct Row {
    const char *id, *name, *visibility, *channel, *version;
    double price;
  };
  const std::vector<Row> rows = {
      {"kelvo.pellin", "PELLIN", "public", "stable", "1.5.0", 29},
      {"kelvo.ondrail", "ONDRAIL", "private", "beta", "0.3.1", 0},
      {"kelvo.borvane", "BORVANE", "private", "beta", "0.3.2", 0},
      {"kelvo.quilem", "QUILEM", "private", "beta", "0.1.0", 0},
      {"kelvo.zavel", "ZAVEL", "private", "beta", "0.1.2", 0},
  };
  // An ASSERT is used here so that the index loop below can never read past either vector.
  ASSERT_EQ(parsed->products.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& p = parsed->products[i];
    EXPECT_EQ(p.id, rows[i].id);
    EXPECT_EQ(p.name, rows[i].name);
    EXPECT_EQ(p.category, "effect");
    EXPECT_EQ(p.visibility, rows[i].visibility);
    EXPECT_EQ(p.releaseChannel, rows[i].channel);
    EXPECT_EQ(p.version, rows[i].version);
    // The price is compared as a whole struct. For example, the first row must give {29, "EUR"}
    // and each beta row must give {0, "EUR"}.
    EXPECT_EQ(p.price, (catalog::CatalogPrice{rows[i].price, "EUR"}));
    ASSERT_EQ(p.platforms.size(), 2u);
    EXPECT_EQ(p.platforms.at("macos-universal").contentType, "application/x-apple-diskimage");
    EXPECT_EQ(p.platforms.at("windows-x64").contentType, "application/vnd.microsoft.portable-executable");
    // Each platform release must carry the product's own version. Raising a product version
    // without raising its releases fails here.
    for (const auto& [key, release] : p.platforms) EXPECT_EQ(release.version, p.version);
  }
  // Pretty-printed with two spaces, ending in one line feed.
  EXPECT_EQ(std::string(catalog::DEFAULT_CATALOG), builtin().dump(2) + "\n");
}

// One mutation of the built-in catalogue: a label for failure output, the edit to apply, and the
// expected error. An empty message means the parse must succeed; the reader_fault prefix means
// only the prefix and a position are checked.
struct Case {
  std::string what;
  std::function<void(ordered_json&)> change;
  std::string message;  // empty: accepted
};

// The table fixes the boundaries. Ids of 64 bytes pass, while 65 bytes, empty, upper-case or
// underscored ids fail. Schema 2 is a validation fault, but 256 or a string is a reader fault.
// Names made only of whitespace, including no-break spaces, are refused. Digests must have exactly
// 64 hex digits in either case. Duplicate ids, a missing macOS release and extra release keys all
// pass.
TEST(CatalogParse, ValidationTable) {
  // Every fault raised while reading JSON into records starts with this prefix, unlike the fixed
  // validation messages.
  const std::string reader_fault = "The Kelvo catalogue is invalid: ";
  const std::vector<Case> cases = {
      {"empty products", [](ordered_json& j) { j["products"] = ordered_json::array(); }, ""},
      {"schema 2", [](ordered_json& j) { j["schema"] = 2; }, "The catalogue schema is not supported."},
      {"schema 256", [](ordered_json& j) { j["schema"] = 256; }, reader_fault},
      {"schema as string", [](ordered_json& j) { j["schema"] = "1"; }, reader_fault},
      {"id of 65 bytes", [](ordered_json& j) { j["products"][1]["id"] = std::string(65, 'a'); },
       "The product identifier is invalid."},
      {"id of 64 bytes", [](ordered_json& j) { j["products"][1]["id"] = std::string(64, 'a'); }, ""},
      {"empty id", [](ordered_json& j) { j["products"][1]["id"] = ""; }, "The product identifier is invalid."},
      {"upper-case id", [](ordered_json& j) { j["products"][1]["id"] = "kelvo.Zavel"; },
       "The product identifier is invalid."},
      {"id with underscore", [](ordered_json& j) { j["products"][1]["id"] = "kelvo_zavel"; },
       "The product identifier is invalid."},
      {"bad id and name: id first",
       [](ordered_json& j) {
         // Both the id and the name are broken in the same product. The expected message shows
         // that the id is checked before the name.
         j["products"][1]["id"] = "X";
         j["products"][1]["name"] = "";
       },
       "The product identifier is invalid."},
      {"blank name", [](ordered_json& j) { j["products"][1]["name"] = "   "; },
       "The catalogue entry for kelvo.ondrail is invalid."},
      {"name of no-break spaces", [](ordered_json& j) { j["products"][1]["name"] = "\u00a0\u3000"; },
       "The catalogue entry for kelvo.ondrail is invalid."},
      {"blank functional type", [](ordered_json& j) { j["products"][0]["functionalType"] = "\t"; },
       "The catalogue entry for kelvo.pellin is invalid."},
      {"capital category", [](ordered_json& j) { j["products"][2]["category"] = "Effect"; },
       "The catalogue entry for kelvo.borvane is invalid."},
      {"unknown visibility", [](ordered_json& j) { j["products"][2]["visibility"] = "hidden"; },
       "The catalogue entry for kelvo.borvane is invalid."},
      {"unknown channel", [](ordered_json& j) { j["products"][2]["releaseChannel"] = "alpha"; },
       "The catalogue entry for kelvo.borvane is invalid."},
      {"no platforms", [](ordered_json& j) { j["products"][2]["platforms"] = ordered_json::object(); },
       "The catalogue entry for kelvo.borvane is invalid."},
      {"windows size 0", [](ordered_json& j) { j["products"][3]["platforms"]["windows-x64"]["size"] = 0; },
       "The release metadata for kelvo.quilem is invalid."},
      {"upper-case digest",
       [](ordered_json& j) { j["products"][3]["platforms"]["macos-universal"]["sha256"] = std::string(64, 'F'); },
       ""},
      {"63 digits",
       [](ordered_json& j) { j["products"][3]["platforms"]["macos-universal"]["sha256"] = std::string(63, 'a'); },
       "The release metadata for kelvo.quilem is invalid."},
      {"65 digits",
       [](ordered_json& j) { j["products"][3]["platforms"]["macos-universal"]["sha256"] = std::string(65, 'a'); },
       "The release metadata for kelvo.quilem is invalid."},
      {"letter beyond f",
       [](ordered_json& j) {
         // Sixty-three valid digits plus a 'g' keep the length at 64, so only the character set is
         // being tested.
         j["products"][3]["platforms"]["macos-universal"]["sha256"] = std::string(63, 'a') + "g";
       },
       "The release metadata for kelvo.quilem is invalid."},
      {"blank release file name",
       [](ordered_json& j) { j["products"][3]["platforms"]["macos-universal"]["filename"] = " "; },
       "The release metadata for kelvo.quilem is invalid."},
      {"duplicate ids pass", [](ordered_json& j) { j["products"][1]["id"] = "kelvo.pellin"; }, ""},
      {"no macOS release passes", [](ordered_json& j) { j["products"][0]["platforms"].erase("macos-universal"); },
       ""},
      {"missing tagline", [](ordered_json& j) { j["products"][0].erase("tagline"); }, reader_fault},
      {"extra key on a release",
       [](ordered_json& j) { j["products"][0]["platforms"]["windows-x64"]["mirror"] = {1, 2}; }, ""},
      {"size with fraction", [](ordered_json& j) { j["products"][0]["platforms"]["windows-x64"]["size"] = 10.0; },
       reader_fault},
      {"only the first failing product",
       [](ordered_json& j) {
         // Two products fail here, and only the earlier one at index 1 is reported. This shows
         // that validation stops at the first bad product.
         j["products"][1]["name"] = "";
         j["products"][2]["id"] = "BAD";
       },
       "The catalogue entry for kelvo.ondrail is invalid."},
  };
  for (const auto& c : cases) {
    // Each case starts from an unmodified copy, so edits never leak from one case into the next.
    ordered_json j = builtin();
    c.change(j);
    // The text is re-dumped with a two-space indent, matching the format of the built-in text.
    auto parsed = catalog::parse(j.dump(2));
    if (c.message.empty()) {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.what;
      // The exact text of a reader fault depends on its position, so only the prefix and the " at
      // line " marker are compared.
      if (c.message == reader_fault) {
        EXPECT_TRUE(parsed.error().starts_with(reader_fault)) << c.what << ": " << parsed.error();
        EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
      } else {
        EXPECT_EQ(parsed.error(), c.message) << c.what;
      }
    }
  }
}

// Reader faults name the record where they arose. Dropping the price currency names CatalogPrice,
// and a numeric release version names PlatformRelease.
TEST(CatalogParse, ReaderFaultNamesTheRecord) {
  ordered_json j = builtin();
  j["products"][0]["price"].erase("currency");
  // The compact dump shows that parsing does not depend on the indentation of the input.
  auto parsed = catalog::parse(j.dump());
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("CatalogPrice"), std::string::npos) << parsed.error();
  j = builtin();
  j["products"][0]["platforms"]["windows-x64"]["version"] = 1;
  parsed = catalog::parse(j.dump());
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("PlatformRelease"), std::string::npos) << parsed.error();
}

// The writer must emit one line with no space after colons or commas. Keys come in declared order,
// starting with schema. Whole amounts are written as 29.0, and no storagePath key appears. Reading
// the text back with catalog::read must give a value equal to the parsed one.
TEST(CatalogWrite, CompactOrderedAndRoundTrips) {
  auto parsed = catalog::parse(catalog::DEFAULT_CATALOG);
  ASSERT_TRUE(parsed);
  auto text = catalog::write(*parsed);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_EQ(text->find("\": "), std::string::npos);
  EXPECT_EQ(text->find(", \""), std::string::npos);
  EXPECT_TRUE(text->starts_with(R"({"schema":1,"products":[{"id":"kelvo.pellin","name":"PELLIN")"));
  EXPECT_NE(text->find(R"("price":{"amount":29.0,"currency":"EUR"})"), std::string::npos);
  // The macOS release must be written before the Windows release.
  EXPECT_LT(text->find("\"macos-universal\""), text->find("\"windows-x64\""));
  EXPECT_EQ(text->find("storagePath"), std::string::npos);
  auto again = catalog::read(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

}  // namespace
