/*
 * Tests json_reader, which reads and writes structs through Record specialisations that give a
 * record name and a tuple of key-to-member fields. Two small structs cover unsigned integers,
 * doubles, bools, optionals, vectors and string-keyed maps. The tests check round trips in
 * declared key order, strict typing, and faults that name the position and the record. They also
 * check how unknown and duplicate keys, optional keys, invalid UTF-8 and deep nesting are handled.
 */
#include "catalog/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The defaults 7 and "x" appear when keys are optional and in map values written from Inner{}.
struct Inner {
  std::uint8_t small = 7;
  std::string label = "x";
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string name;
  std::uint64_t size = 0;
  double amount = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> inners;
  std::map<std::string, Inner> by_key;
  bool operator==(const Outer&) const = default;
};

}  // namespace

// The name is used in fault messages, and the writer emits keys in the order of the fields tuple.
template <>
struct json_reader::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("small", &Inner::small), field("label", &Inner::label));
};

template <>
struct json_reader::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::make_tuple(field("name", &Outer::name), field("size", &Outer::size), field("amount", &Outer::amount),
                      field("flag", &Outer::flag), field("note", &Outer::note), field("inners", &Outer::inners),
                      field("byKey", &Outer::by_key));
};

namespace {

// size is the largest 64-bit value, note is null, and byKey repeats "k" so that the later entry
// can be seen to win.
const std::string kValid =
    R"({"name":"n","size":18446744073709551615,"amount":-1.5,"flag":true,"note":null,)"
    R"("inners":[{"small":255,"label":"a"}],"byKey":{"k":{"small":0,"label":"b"},"k":{"small":1,"label":"c"}}})";

TEST(JsonReader, ReadsEveryFieldTypeAndKeepsTheLaterMapEntry) {
  // Surrounding spaces, tabs and line breaks around the object are accepted.
  auto outer = json_reader::read<Outer>(" \t\r\n" + kValid + "\n ");
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(outer->size, UINT64_MAX);
  EXPECT_EQ(outer->amount, -1.5);
  EXPECT_FALSE(outer->note);
  ASSERT_EQ(outer->by_key.size(), 1u);
  EXPECT_EQ(outer->by_key.at("k").label, "c");
  EXPECT_EQ(outer->inners.at(0).small, 255);
}

TEST(JsonReader, WriterRoundTripsInDeclaredOrder) {
  // The map entries, given as b then a, are written as a then b because std::map orders its keys.
  // The whole double 29 is written as 29.0.
  Outer o{"n", 5, 29, false, "hi", {Inner{1, "a"}}, {{"b", Inner{}}, {"a", Inner{}}}};
  auto text = json_reader::write(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"name":"n","size":5,"amount":29.0,"flag":false,"note":"hi","inners":[{"small":1,"label":"a"}],)"
            R"("byKey":{"a":{"small":7,"label":"x"},"b":{"small":7,"label":"x"}}})");
  EXPECT_EQ(json_reader::read<Outer>(*text), o);
}

TEST(JsonReader, WriterRefusesInvalidUtf8) {
  Inner bad{1, "\xff"};
  auto text = json_reader::write(bad);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

struct Fault {
  std::string text;
  std::string expected_part;  // a piece of the description
};

// Each fault text must contain its fragment. The cases cover 256 into an 8-bit field, negative
// values, and any fraction or exponent, even 1.0. They also cover wrong types named with key and
// record, a missing key reported at the closing brace, and duplicates of known and unknown keys.
// The rest are a wrong top-level type, trailing text, a byte-order mark, a lone surrogate escape,
// invalid UTF-8 and comments.
TEST(JsonReader, FaultsNameThePlaceAndTheRecord) {
  const std::vector<Fault> faults = {
      {R"({"small":256,"label":"a"})", "expected an unsigned 8-bit integer, found the integer 256 at line 1, column 12"},
      {R"({"small":-1,"label":"a"})", "found the integer -1"},
      {R"({"small":1.0,"label":"a"})", "found a number with a fraction or exponent"},
      {R"({"small":1e0,"label":"a"})", "fraction or exponent"},
      {R"({"small":"1","label":"a"})", "key \"small\" of Inner: expected an unsigned 8-bit integer, found a string"},
      {R"({"small":1,"label":null})", "expected a string, found null"},
      {"{\n  \"small\": 1\n}", "missing key \"label\" in Inner at line 3, column 1"},
      {R"({"small":1,"label":"a","small":2})", "duplicate key \"small\" in Inner"},
      {R"({"small":1,"label":"a","x":1,"x":2})", "duplicate key \"x\" in Inner"},
      {R"([1])", "expected a Inner object, found an array"},
      {R"({"small":1,"label":"a"} x)", "line 1, column 25"},
      {R"({"small":1,"label":"a"}{})", "syntax error"},
      {"\xEF\xBB\xBF{\"small\":1,\"label\":\"a\"}", "byte-order mark"},
      {"", "syntax error"},
      {R"({"small":1,"label":"a\ud800"})", "surrogate"},
      {"{\"small\":1,\"label\":\"\xC3\x28\"}", "UTF-8"},
      {"{\"small\":1,\"label\":\"a\"} /* c */", "syntax error"},
  };
  for (const auto& f : faults) {
    auto inner = json_reader::read<Inner>(f.text);
    ASSERT_FALSE(inner) << f.text;
    EXPECT_NE(inner.error().find(f.expected_part), std::string::npos) << f.text << " -> " << inner.error();
  }
}

TEST(JsonReader, UnknownKeysAreIgnoredWhateverTheirValue) {
  // Unknown keys are skipped whatever they hold, but their values must still be valid numbers.
  auto inner = json_reader::read<Inner>(R"({"extra":{"deep":[1,2,{"x":null}]},"small":3,"label":"z","more":1e400})");
  // 1e400 is no valid JSON number for the reader (overflow), so the whole text is refused ...
  EXPECT_FALSE(inner);
  inner = json_reader::read<Inner>(R"({"extra":{"deep":[1,2,{"x":null}]},"small":3,"label":"z","more":-2.5})");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(*inner, (Inner{3, "z"}));
}

TEST(JsonReader, OptionalKeysKeepTheDefaultsButTypesStayStrict) {
  // With keys_optional set, absent members keep their defaults, yet a mismatched type still fails.
  // The default options require every key.
  const json_reader::Options loose{.keys_optional = true};
  auto inner = json_reader::read<Inner>(R"({"label":"q"})", loose);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (Inner{7, "q"}));
  EXPECT_FALSE(json_reader::read<Inner>(R"({"label":"q","small":true})", loose));
  EXPECT_FALSE(json_reader::read<Inner>(R"({"label":"q"})"));
}

TEST(JsonReader, DeepNestingIsAFaultNotACrash) {
  // Fifty thousand nested arrays at the top level are refused without a crash. The same nesting
  // under an unknown key is skipped, and the read succeeds.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_FALSE(json_reader::read<Inner>(deep));
  const std::string ignored = R"({"small":1,"label":"a","x":)" + deep + "}";
  EXPECT_TRUE(json_reader::read<Inner>(ignored));
}

}  // namespace
