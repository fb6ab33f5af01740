// What the readers of this folder share: member paths, libarchive errors, and the xar table of
// contents, read from bytes in memory or from a file.
#pragma once

#include "host/flatpkg/flatpkg.hpp"

#include <archive.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::flatpkg::internal {

// Keeps paths inside the archive's own folder: nothing when the path is absolute or climbs out.
std::optional<std::string> clean_path(std::string_view raw);

std::string archive_error(archive* a, const char* fallback);

// The next entry of an archive as a member, its bytes not yet read: a file (a hard link's too, whose
// target is `shares`), a folder or a symbolic link (its target in `data`). Nothing at the end.
struct ArchiveEntry {
  Member member;
  std::optional<std::string> shares;
  std::uint64_t announced_size = 0;  // what the header says the data holds, judged before any is read
};
std::expected<std::optional<ArchiveEntry>, std::string> next_entry(archive* a);

// Stable: parents before children, otherwise in the archive's order.
void parents_first(std::vector<Member>& members);

// A xar file's header: "xar!", header size, version, compressed and plain TOC lengths, checksum kind.
inline constexpr std::size_t XAR_HEADER_BYTES = 28;
struct XarHeader {
  std::uint64_t header_size = 0;
  std::uint64_t toc_compressed = 0;
  std::uint64_t toc_plain = 0;
};
std::expected<XarHeader, std::string> xar_header(std::string_view first_bytes);

// The members of a xar table of contents (zlib-compressed XML), parents first, each with where its
// bytes lie in the heap (files only; a link's target is in its `data`).
struct XarMembers {
  std::vector<Member> members;
  std::vector<PackageFile::Span> spans;
};
std::expected<XarMembers, std::string> xar_members(std::string_view compressed_toc, std::uint64_t plain_size);

// Every member of a xar archive in memory, with its bytes.
std::expected<std::vector<Member>, std::string> read_xar(std::string_view bytes);

// zlib's uncompress, checked to give exactly `expected_size` bytes (at most 64 MiB).
std::expected<std::string, std::string> inflate_bytes(std::string_view in, std::size_t expected_size);

// Extracts what libarchive reads from `a` (opened, formats set) beneath the held folder `into`,
// entry by entry.
std::expected<void, std::string> extract_archive(archive* a, int into);

}  // namespace host::flatpkg::internal
