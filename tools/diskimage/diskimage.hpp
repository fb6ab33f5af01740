// Disk images on the host: an ISO 9660 file system (Rock Ridge extensions for modes and symbolic
// links) in place of a macOS disk image. Its entries are the flat packages' archive members, so the
// same extraction (which refuses paths that climb out or pass through links) applies.
#pragma once

#include "host/flatpkg/flatpkg.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace diskimage {

using host::flatpkg::Member;

// The image of these entries (parents before children), with the given volume name.
std::expected<std::string, std::string> write_image(const std::vector<Member>& members, std::string_view volume_name);

// Writes every entry of an image file under a folder as the image is read, in bounded pieces. A file
// that is not an ISO 9660 image, or one shorter than the volume size its descriptor records, fails
// before anything is written; one whose entries cannot all be read fails part way.
std::expected<void, std::string> extract_image(const std::filesystem::path& image, const std::filesystem::path& into);
// The same beneath the held folder `into`.
std::expected<void, std::string> extract_image(const std::filesystem::path& image, int into);

}  // namespace diskimage
