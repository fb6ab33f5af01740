// The update framework's inside: the running bundle and its settings, the feed, the verified
// download and the installation. Failures are English messages; nothing here touches the main loop.
#pragma once

#include "host/unique_fd.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace update {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

using host::UniqueFd;

// The application bundle this process runs from, and what its Contents/Info.plist says.
struct Bundle {
  std::filesystem::path path;        // the ".app" folder enclosing the running executable
  std::filesystem::path executable;  // the running executable, relative to `path`
  std::string name;                  // CFBundleName, else the folder's name without ".app"
  std::string version;               // CFBundleShortVersionString
  std::string feed_url;              // SUFeedURL, an https address
  PublicKey public_key{};            // SUPublicEDKey: base64 of the raw 32-byte Ed25519 key
};
std::expected<Bundle, std::string> running_bundle();

// True when `candidate` is numerically newer than `reference`: dot-separated components, each its
// leading ASCII digits (none, or more than 64 bits: 0), missing components 0.
bool is_newer(std::string_view candidate, std::string_view reference);

// The update feed: {"version": "1.7.0", "url": "https://.../x.tar.gz", "size": 123,
// "edSignature": "<base64 of the 64-byte Ed25519 signature of the archive>"}.
struct Feed {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  Signature signature{};
};
std::expected<Feed, std::string> parse_feed(std::string_view body);

// Reads the feed at `url` (https only, the compiled-in root certificates).
std::expected<Feed, std::string> fetch_feed(const std::string& url);

// Downloads the feed's archive into an unnamed temporary file and checks its size and signature.
// The open file is returned only when both hold; otherwise nothing of it remains.
std::expected<UniqueFd, std::string> download_verified(const Feed& feed, const PublicKey& key);

// Replaces the bundle with the one in the archive (a tar.gz holding "<bundle folder name>/...") in
// one step: unpacked beside it under a hidden temporary name, exchanged with it atomically, the old
// one removed. Temporaries left by an interrupted installation are removed first.
std::expected<void, std::string> install(const Bundle& bundle, int archive_fd);

// Starts `executable` detached once this process has ended.
std::expected<void, std::string> relaunch_after_exit(const std::filesystem::path& executable);

}  // namespace update
