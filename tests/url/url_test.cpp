// The URL parser as the deep-link and outside-link checks use it: scheme and host normalisation,
// the serialisation handed to other programs, and what fails to parse. The broad agreement with
// the URL standard is checked by the differential test against Node's URL (differential.mjs).
#include "shell/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Expect {
  std::string input;
  std::string href;
  std::string scheme;
  std::optional<std::string> hostname;  // absent: the URL has no host
  std::optional<std::uint16_t> port;
};

class Parses : public ::testing::TestWithParam<Expect> {};

TEST_P(Parses, Components) {
  const auto& e = GetParam();
  const auto parsed = url::parse(e.input);
  ASSERT_TRUE(parsed.has_value()) << e.input << ": " << parsed.error();
  EXPECT_EQ(parsed->href(), e.href);
  EXPECT_EQ(parsed->scheme(), e.scheme);
  EXPECT_EQ(parsed->has_host(), e.hostname.has_value());
  EXPECT_EQ(parsed->hostname(), e.hostname.value_or(""));
  EXPECT_EQ(parsed->port(), e.port);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Parses,
    ::testing::Values(
        // Links of the application's scheme: the scheme is lower-cased, the host of a non-special
        // scheme is opaque (its case is kept), a link with only a path has no host.
        Expect{"KELVOTESK://Open/A B", "kelvotesk://Open/A%20B", "kelvotesk", "Open", {}},
        Expect{"KelvoTesk:open?product=x#y", "kelvotesk:open?product=x#y", "kelvotesk", {}, {}},
        Expect{"kelvotesk:", "kelvotesk:", "kelvotesk", {}, {}},
        Expect{"kelvotesk://", "kelvotesk://", "kelvotesk", "", {}},
        Expect{" \t kelvotesk://x/\r\n", "kelvotesk://x/", "kelvotesk", "x", {}},
        // Outside links: scheme and host lower-cased, default port dropped, the rest kept.
        Expect{"HTTPS://KELVOAUDIO.COM/Products", "https://kelvoaudio.com/Products", "https", "kelvoaudio.com", {}},
        Expect{"https://kelvoaudio.com:8443/p?q=1#f", "https://kelvoaudio.com:8443/p?q=1#f", "https",
               "kelvoaudio.com", 8443},
        Expect{"https://kelvoaudio.com:443", "https://kelvoaudio.com/", "https", "kelvoaudio.com", {}},
        Expect{"https://a.b.kelvoaudio.com/x/../y/./z", "https://a.b.kelvoaudio.com/y/z", "https",
               "a.b.kelvoaudio.com", {}},
        Expect{"https://user:pa ss@kelvoaudio.com/", "https://user:pa%20ss@kelvoaudio.com/", "https",
               "kelvoaudio.com", {}},
        // What the host really is when the text tries to hide it.
        Expect{"https://kelvoaudio.com@evil.net/", "https://kelvoaudio.com@evil.net/", "https", "evil.net", {}},
        Expect{"https://evil.net\\@kelvoaudio.com/", "https://evil.net/@kelvoaudio.com/", "https", "evil.net", {}},
        Expect{"https://evil.net#@kelvoaudio.com", "https://evil.net/#@kelvoaudio.com", "https", "evil.net", {}},
        Expect{"https://kelvoaudio.com.evil.net/", "https://kelvoaudio.com.evil.net/", "https",
               "kelvoaudio.com.evil.net", {}},
        Expect{"https:\\\\kelvoaudio.com\\a", "https://kelvoaudio.com/a", "https", "kelvoaudio.com", {}},
        Expect{"https://kelvoaudio%2Ecom/", "https://kelvoaudio.com/", "https", "kelvoaudio.com", {}},
        Expect{"https://kelvo\naudio.c\tom/", "https://kelvoaudio.com/", "https", "kelvoaudio.com", {}},
        // International names in their ASCII form; full-width letters and full stops mapped.
        Expect{"https://B\u00fccher.kelvoaudio.com/", "https://xn--bcher-kva.kelvoaudio.com/", "https",
               "xn--bcher-kva.kelvoaudio.com", {}},
        Expect{"https://\uff4b\uff45\uff4c\uff56\uff4f\uff41\uff55\uff44\uff49\uff4f\u3002com/",
               "https://kelvoaudio.com/", "https", "kelvoaudio.com", {}},
        Expect{"http://fa\u00df.de/", "http://xn--fa-hia.de/", "http", "xn--fa-hia.de", {}},
        // Hosts that are numbers.
        Expect{"http://0x7F.1:8080/", "http://127.0.0.1:8080/", "http", "127.0.0.1", 8080},
        Expect{"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "http", "[::ffff:102:304]", {}},
        // Other schemes: no host, or an empty one.
        Expect{"mailto:support@kelvoaudio.com", "mailto:support@kelvoaudio.com", "mailto", {}, {}},
        Expect{"file:///etc/passwd", "file:///etc/passwd", "file", "", {}},
        // Invalid UTF-8 counts as U+FFFD.
        Expect{"https://a.b/\xff", "https://a.b/%EF%BF%BD", "https", "a.b", {}}));

class Fails : public ::testing::TestWithParam<std::string> {};

TEST_P(Fails, WithAReason) {
  const auto parsed = url::parse(GetParam());
  ASSERT_FALSE(parsed.has_value()) << GetParam() << " parsed as " << parsed->href();
  EXPECT_FALSE(parsed.error().empty());
}

INSTANTIATE_TEST_SUITE_P(
    NotUrls, Fails,
    ::testing::Values("", "   ", "not a url", "kelvoaudio.com", "//kelvoaudio.com/", "kelvo tesk://x",
                      // A second launch's arguments are not trimmed: a no-break space is not a blank
                      // the parser removes.
                      "\u00a0kelvotesk://x", "https://", "https:///", "https://ke lvo.com/",
                      "https://kelvoaudio.com:65536/", "https://kelvoaudio.com:44x/", "https://user@/",
                      "https://[::1/", "https://[1::2::3]/", "https://256.0.0.1/", "https://1.2.3.4.5/",
                      "https://a<b/", "https://a%25b/", "https://xn--a/", "https://\xff/",
                      "https://\u00ad/", "kelvotesk://a b/", "kelvotesk://[x]/"));

TEST(Url, ComponentsAsTheUrlApiNamesThem) {
  const auto parsed = url::parse("HTTPS://u:p@Sub.KelvoAudio.com:8443/a/%7e b?x=1 2#frag ment");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->username(), "u");
  EXPECT_EQ(parsed->password(), "p");
  EXPECT_EQ(parsed->host(), "sub.kelvoaudio.com:8443");
  EXPECT_EQ(parsed->pathname(), "/a/%7e%20b");
  EXPECT_EQ(parsed->search(), "?x=1%202");
  EXPECT_EQ(parsed->hash(), "#frag%20ment");
  EXPECT_TRUE(parsed->is_special());
  EXPECT_FALSE(parsed->has_opaque_path());

  const auto empty = url::parse("kelvotesk:x?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_opaque_path());
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->href(), "kelvotesk:x?#");
}

TEST(Url, SerialisationParsesToItself) {
  for (const char* input : {"kelvotesk:/.//p", "KELVOTESK://Open/A B?c d#e f", "https://\u00fc.example/\u00e9?\u00e8#\u00ea",
                            "file:///C|/x/../y", "http://[::1]:8080/%2e/x"}) {
    const auto first = url::parse(input);
    ASSERT_TRUE(first.has_value()) << input;
    const auto second = url::parse(first->href());
    ASSERT_TRUE(second.has_value()) << first->href();
    EXPECT_EQ(second->href(), first->href());
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n kelvotesk://x \r\n", "kelvotesk://x"},
      {"\u00a0\u3000\u2028https://a/ b\u2029\u205f\u0085\u1680\u2000\u200a\u202f", "https://a/ b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"", ""},
      {" \u3000 ", ""},
      {"\xff ", "\xff"},
      {"x\u00a0y", "x\u00a0y"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(url::trim_white_space(input), expected) << input;
}

}  // namespace
