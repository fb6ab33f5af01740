// WHATWG URL parsing for the links the application receives and opens.
//
// `url::parse` follows the basic URL parser of the WHATWG URL Standard for an absolute URL without
// a base: special and non-special schemes, credentials, hosts (domain names through IDNA, IPv4 in
// all its number forms, IPv6, opaque hosts), ports with the default port dropped, paths with dot
// segments, query and fragment, each with its percent-encode set. The accessors return the
// components as the URL API of a browser does; `href()` is the serialisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

class Url {
 public:
  // The serialisation of the whole URL ("https://kelvoaudio.com/a?b#c").
  const std::string& href() const { return href_; }
  // The scheme in lower case, without the colon ("https").
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Whether the URL has a host at all ("kelvotesk:path" has none; "file:///x" has an empty one).
  bool has_host() const { return host_.has_value(); }
  // The serialised host: lower-case ASCII domain, dotted IPv4, bracketed IPv6, or opaque host;
  // empty when there is none.
  std::string hostname() const { return host_.value_or(std::string()); }
  // The hostname followed by ":" and the port when a port is set.
  std::string host() const;
  // The port, absent when none was given or when it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path ("/a/b"), or the opaque path of a URL such as "mailto:x@y".
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Query and fragment without their leading "?" / "#"; absent when the URL has none.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // As the URL API: "?query" / "#fragment", or empty when absent or empty.
  std::string search() const;
  std::string hash() const;
  // Whether the scheme is one of ftp, file, http, https, ws, wss.
  bool is_special() const;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;

  std::string serialise() const;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) as an absolute URL with no base.
// Leading and trailing C0 controls and spaces are removed and tabs and newlines inside are
// ignored, as the standard says. The error names the reason in English.
std::expected<Url, std::string> parse(std::string_view input);

// `text` without the Unicode White_Space characters at both ends (UTF-8 in, a view into it out).
std::string_view trim_white_space(std::string_view text);

}  // namespace url
