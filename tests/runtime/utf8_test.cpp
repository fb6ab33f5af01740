/*
 * Checks the run-time's UTF-8 repair against a table of inputs, each paired with the text repair
 * must produce. For every case, validity must agree with whether repair changed anything, and the
 * repaired text must itself validate.
 */
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// One table row: a label reported on failure, the raw input and the exact expected repaired
// output.
struct Case {
  const char* name;
  std::string bytes;
  std::string repaired;
};

// Concatenates pieces so expected outputs can be spelled as text interleaved with replacement
// marks.
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

TEST(Utf8, RepairsEachMaximalIllFormedSubpartOnce) {
  const Case cases[] = {
      {"plain text", "plain/zoë/音/🎹", "plain/zoë/音/🎹"},
      {"empty", "", ""},
      {"stray byte", "a\xff" "b", join({"a", R, "b"})},
      // The standard's own example: a truncated 4-byte form and a truncated 3-byte form are one
      // replacement each, a lone lead or continuation one per byte.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       join({"a", R, R, R, "b", R, "c", R, R, "d"})},
      {"cut short at the end", "\xe9\x9f", R},
      {"cut short 4-byte", "x\xF0\x9F\x8E", join({"x", R})},
      {"lead then ASCII", "\xE2\x82" "a", join({R, "a"})},
      {"surrogate", "\xED\xA0\x80", join({R, R, R})},
      {"overlong 2-byte", "\xC0\xAF", join({R, R})},
      {"overlong 3-byte", "\xE0\x80\xAF", join({R, R, R})},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", join({R, R, R, R})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", join({R, R, R, R})},
      {"never a lead", "\xF5\x80", join({R, R})},
      {"largest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::utf8_lossy(c.bytes), c.repaired) << c.name;
    // A case counts as valid exactly when repair leaves it unchanged, so the plain, empty and two
    // boundary cases must validate and every other case must not.
    EXPECT_EQ(runtime::utf8_valid(c.bytes), c.bytes == c.repaired) << c.name;
    EXPECT_TRUE(runtime::utf8_valid(runtime::utf8_lossy(c.bytes))) << c.name;
  }
}

}  // namespace
