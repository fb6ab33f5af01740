// The update framework's inside: the running bundle and its settings, the feed, the verified
// download and the installation. Failures are English messages; nothing here touches the main loop.
#pragma once

#include "host/unique_fd.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// The top-level string values of a bundle's Contents/Info.plist, by key.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> info_strings(
    const std::filesystem::path& bundle);

// A bundle's Contents/Info.plist read once (beneath the open bundle folder `bundle`, through no link):
// its bytes, and the top-level string values parsed from those very bytes.
struct InfoPlist {
  std::string bytes;
  std::map<std::string, std::string, std::less<>> strings;
};
std::expected<InfoPlist, std::string> read_info(int bundle);

// True when `candidate` is numerically newer than `reference`: dot-separated components, each its
// leading ASCII digits (none, or more than 64 bits: 0), missing components 0.
bool is_newer(std::string_view candidate, std::string_view reference);

// The update feed: {"version": "1.7.0", "url": "https://.../x.tar.gz", "size": 123,
// "edSignature": "<base64 of the 64-byte Ed25519 signature of the archive>"}. A size of 0 or past the
// downloads' cap (host::DOWNLOAD_SIZE_LIMIT) makes the feed invalid.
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
// The open file is returned only when both hold; otherwise nothing of it remains. The transfer fails
// when it moves nothing for 30 s and when it is not done within ARCHIVE_DEADLINE_SECONDS.
inline constexpr long ARCHIVE_DEADLINE_SECONDS = 30 * 60;
std::expected<UniqueFd, std::string> download_verified(const Feed& feed, const PublicKey& key);

// One member of an update archive, as the archive describes it.
struct ArchiveMember {
  std::string_view path;                     // as stored
  unsigned type = 0;                         // its file type bits (S_IFREG, S_IFDIR, S_IFLNK, ...)
  unsigned mode = 0;                         // its permission bits as stored
  std::optional<std::string_view> hardlink;  // a hard link: the member whose data it shares
  std::optional<std::string_view> symlink;   // a symbolic link: its target
};
// What of a member may be written beneath the staging folder: its path there (empty for the
// archive's own root "./"), a hard link's target there, and its mode made safe (host::safe_mode).
struct AdmittedMember {
  std::filesystem::path path;
  std::filesystem::path hardlink;
  unsigned mode = 0;
};
// The filter every member of one archive passes, in the archive's order, before the disk sees it.
// Only regular files, folders, hard links to members and symbolic links, all inside the bundle folder
// named `folder`, are admitted; a device node, FIFO or socket, an absolute path, a ".." and anything
// beside the bundle folder are refused with why. Links are judged where they really lead: a link is
// admitted only when its target, resolved through the links admitted before it, stays inside the
// bundle folder. So that nothing admitted later changes where an admitted link leads, no link is
// admitted at a path an earlier link's resolution passed through, and no member is admitted beneath
// or in place of an admitted link, nor as a hard link to one (which would copy it elsewhere).
class MemberFilter {
 public:
  explicit MemberFilter(std::string folder) : folder_(std::move(folder)) {}
  std::expected<AdmittedMember, std::string> admit(const ArchiveMember& member);

 private:
  std::expected<std::string, std::string> resolve(const std::string& link, std::string_view target);
  bool beneath_link(const std::string& path) const;

  std::string folder_;
  // Each admitted link (its path below the staging folder) and where it leads, resolved.
  std::map<std::string, std::string, std::less<>> links_;
  // The paths the resolutions of admitted links passed through, and the bytes they hold in all.
  std::set<std::string, std::less<>> passed_;
  std::size_t recorded_ = 0;
};

// Checks a bundle unpacked from an update before it may replace the running one: its Info.plist's
// version is exactly the feed's `offered` version and newer than the running bundle's; it holds the
// executable its Info.plist names (CFBundleExecutable, in Contents/MacOS) as a regular executable
// file; and the bundle as a whole is what that executable's code signature seals
// (host::codesign::verify_bundle: the program, that very Info.plist, every other file and link, and
// nothing unsealed), with a signature that satisfies the running program's own designated requirement
// (its identifier, the trusted anchor and its team), and every other signature it carries is of that
// team and signs a program it seals. Returns that executable's path relative to the bundle.
std::expected<std::filesystem::path, std::string> check_staged(const std::filesystem::path& staged,
                                                              const Bundle& running, std::string_view offered);

// Replaces the bundle with the one in the archive (a tar.gz holding "<bundle folder name>/...") in
// one step: unpacked beside it under a hidden temporary name, checked (check_staged against the
// feed's `offered` version), exchanged with it atomically, the old one removed. Temporaries left by
// an interrupted installation are removed first. Returns the new bundle's executable, relative to
// the bundle.
std::expected<std::filesystem::path, std::string> install(const Bundle& bundle, int archive_fd,
                                                          std::string_view offered);

}  // namespace update
