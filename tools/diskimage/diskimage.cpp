#include "diskimage.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace diskimage {
namespace {

constexpr std::size_t SECTOR = 2048;
constexpr std::size_t DESCRIPTOR_OFFSET = 16 * SECTOR;  // the primary volume descriptor

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The primary volume descriptor must be there, and the file must hold every block it records: a
// truncated image is refused before anything of it is read.
std::expected<void, std::string> check_volume(std::string_view bytes) {
  if (bytes.size() < DESCRIPTOR_OFFSET + SECTOR || bytes[DESCRIPTOR_OFFSET] != 1 ||
      bytes.substr(DESCRIPTOR_OFFSET + 1, 5) != "CD001")
    return std::unexpected(std::string("image not recognized"));
  const std::uint64_t blocks = little_endian(bytes.substr(DESCRIPTOR_OFFSET + 80, 4));
  const std::uint64_t block_size = little_endian(bytes.substr(DESCRIPTOR_OFFSET + 128, 2));
  if (block_size == 0 || blocks * block_size > bytes.size()) return std::unexpected(std::string("image data is truncated"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> write_image(const std::vector<Member>& members, std::string_view volume_name) {
  return host::flatpkg::write_iso9660(members, std::string(volume_name));
}

std::expected<std::vector<Member>, std::string> read_image(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return std::unexpected(std::string("No such file or directory"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the image could not be read"));
  if (auto checked = check_volume(bytes); !checked) return std::unexpected(checked.error());
  return host::flatpkg::read_iso9660(bytes);
}

}  // namespace diskimage
