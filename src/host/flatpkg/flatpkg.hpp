// Flat installer packages on the host (and the archives around them): a xar archive holding a "Distribution" (the choices and the
// component packages they select) and per component "<name>.pkg/PackageInfo" (where it installs) and
// "<name>.pkg/Payload" (a gzip-compressed cpio archive of the files). A signed package also holds
// "_CodeSignature/Package.p7s": a CMS signature over the manifest of every other member (SHA-256 and
// path per line, sorted by path), made with a "Developer ID Installer" certificate.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/limits.hpp"

#include "host/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::flatpkg {

inline constexpr const char* SIGNATURE_MEMBER = "_CodeSignature/Package.p7s";

struct Member {
  enum class Kind { File, Directory, Symlink };
  std::string path;  // relative, '/'-separated, no "." or ".." components
  Kind kind = Kind::File;
  std::string data;  // file bytes, or the link target
  unsigned mode = 0644;
};

// The largest package file read: the largest installer the catalogue allows (512 MiB).
inline constexpr std::uint64_t PACKAGE_SIZE_LIMIT = host::DOWNLOAD_SIZE_LIMIT;

// Reads any archive libarchive knows (xar, cpio, tar; compressed or not). Member paths that are
// absolute or climb out with ".." are refused, and so is an archive that expands past the bounds of
// host/limits.hpp (EXPANSION_BYTE_LIMIT, EXPANSION_ENTRY_LIMIT).
std::expected<std::vector<Member>, std::string> read_archive(std::string_view bytes);
// The same from a file: it must be a regular file of at most PACKAGE_SIZE_LIMIT bytes. Opening never
// waits (a FIFO in its place is refused, not waited on).
std::expected<std::vector<Member>, std::string> read_archive_file(const std::filesystem::path& file);
// The same from an open file, read from its start.
std::expected<std::vector<Member>, std::string> read_archive_descriptor(int fd);
std::expected<std::string, std::string> write_xar(const std::vector<Member>& members);
std::expected<std::string, std::string> write_cpio_gzip(const std::vector<Member>& members);
// ISO 9660 file-system images (Rock Ridge keeps modes and symbolic links): the host's disk images.
std::expected<std::vector<Member>, std::string> read_iso9660(std::string_view bytes);
// The deepest nesting of folders an image may hold: a deeper tree is refused with an error.
inline constexpr std::size_t ISO9660_FOLDER_DEPTH_LIMIT = 13;
std::expected<std::string, std::string> write_iso9660(const std::vector<Member>& members, const std::string& volume_name);

// Extraction writes beneath a held folder only, never by a path another user could change meanwhile:
// each folder on a member's way is opened (or made) one name at a time from that folder, so a member
// whose path crosses a symbolic link is refused before anything past the link is made; each file is
// created exclusively without following a link (what an earlier member left at its name is replaced)
// and gets its mode made safe (host::safe_mode) on the open file. Folders are made 0755.

// Writes members beneath the folder `into` (opened, or made with its missing parents, by the caller's
// own path). Member paths are already checked.
std::expected<void, std::string> extract(const std::vector<Member>& members, const std::filesystem::path& into);

// A file's bytes handed piece by piece to a sink (which answers false to stop on a failed write).
using ByteSink = std::function<bool(std::string_view)>;
using ByteSource = std::function<std::expected<void, std::string>(const ByteSink&)>;
// One member as an archive reader meets it: a file's bytes come from `bytes` when it is set (valid
// until the next member is asked for), else from the member's `data`.
struct StreamedMember {
  const Member* member = nullptr;
  ByteSource bytes;
};
// The next member; nothing at the end.
using MemberStream = std::function<std::expected<std::optional<StreamedMember>, std::string>()>;
// The same extraction beneath the held folder `into`, member by member as they are read, so no
// file's bytes are held whole.
std::expected<void, std::string> extract(const MemberStream& next, int into);

// Extracts an archive file (an ISO 9660 image) under a folder as libarchive reads it, in bounded
// pieces. Entries sharing their data (hard links) get a copy of the file already written.
std::expected<void, std::string> extract_image_file(int fd, const std::filesystem::path& into);
// The same beneath the held folder `into`.
std::expected<void, std::string> extract_image_file(int fd, int into);

std::string manifest(const std::vector<Member>& members);

enum class SignatureState { Unsigned, Invalid, Signed };
struct PackageSignature {
  SignatureState state = SignatureState::Unsigned;
  codesign::SignedContent content;  // for Signed
};
PackageSignature check_signature(const std::vector<Member>& members);

// A flat package read where it lies: the members are listed from its table of contents and a file
// member's bytes are read from the file, in bounded pieces through one buffer, only when asked for.
// Nothing holds the package, or any member of unbounded size, whole.
class PackageFile {
 public:
  // A regular xar file of at most PACKAGE_SIZE_LIMIT bytes; opening never waits (a FIFO in its place
  // is refused, not waited on).
  static std::expected<PackageFile, std::string> open(const std::filesystem::path& file);
  // The same from an open file (read by position, so its offset does not matter; it stays open).
  static std::expected<PackageFile, std::string> from_descriptor(int fd);

  // Every member, parents first; a file member's `data` is empty (its bytes stay in the file), a
  // link's holds its target.
  const std::vector<Member>& members() const { return members_; }
  const Member* find(std::string_view path) const;
  // A file member's bytes, in pieces.
  std::expected<void, std::string> stream(const Member& member, const ByteSink& sink) const;
  // A file member whole, refused when larger than `limit` (a Distribution, a PackageInfo, the signature).
  std::expected<std::string, std::string> read(const Member& member, std::uint64_t limit) const;
  // Extracts the archive a file member holds (a component's Payload) beneath the held folder `into`
  // as it is read.
  std::expected<void, std::string> extract_member(const Member& member, int into) const;

  // Where a file member's stored bytes lie in the file, and how they are encoded.
  struct Span {
    std::uint64_t offset = 0, length = 0, size = 0;
    bool zlib = false;
  };

 private:
  PackageFile() = default;
  host::UniqueFd fd_;
  std::vector<Member> members_;
  std::vector<Span> spans_;  // one per member
};

// The signature check of a package read where it lies: each member is hashed from the file through
// one reused buffer.
PackageSignature check_signature(const PackageFile& package);
// The package's signature alone, verified with its certificate chain but without hashing the
// members: for a reader whose members were checked already, in a file nobody else can change.
std::optional<codesign::SignedContent> signature_content(const PackageFile& package);

// The Distribution's choices and the component packages.
struct Choice {
  std::string id;
  bool start_selected = true;
  std::vector<std::string> package_refs;
};
struct Distribution {
  std::string title;
  std::vector<Choice> choices;
  std::vector<std::pair<std::string, std::string>> package_files;  // pkg-ref id -> "<name>.pkg"
};
std::expected<Distribution, std::string> parse_distribution(std::string_view xml);
// The install-location of a component's PackageInfo ("/" when absent).
std::expected<std::string, std::string> install_location(std::string_view package_info);

}  // namespace host::flatpkg
