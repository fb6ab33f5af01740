/*
 * Writes ISO 9660 images through the flat-package writer and extracts them through the
 * flat-package extraction, after a check of its own. The check opens the image once, requires a
 * regular file whose primary volume descriptor sits at sector 16, and requires the file to be at
 * least as long as the block count times the block size that the descriptor records. Both
 * extract_image overloads share opened_image and differ only in where the entries go.
 */
#include "diskimage.hpp"

#include "host/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace diskimage {
namespace {

// ISO 9660 uses 2048-byte sectors, so the descriptor read below starts at byte 32768.
constexpr std::size_t SECTOR = 2048;
constexpr std::size_t DESCRIPTOR_OFFSET = 16 * SECTOR;  // the primary volume descriptor

// Reads from the last byte to the first, shifting left each time. For the bytes 00 08: v = 8, then
// (8 << 8) | 0 = 2048.
std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The primary volume descriptor must be there, and the file must hold every block it records: a
// truncated image is refused before anything of it is extracted.
std::expected<void, std::string> check_volume(int fd) {
  struct stat st{};
  // Only a regular file has a meaningful st_size to compare against the recorded volume size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("image not recognized"));
  std::string descriptor(SECTOR, '\0');
  ssize_t n = -1;
  do n = ::pread(fd, descriptor.data(), descriptor.size(), DESCRIPTOR_OFFSET);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::string("the image could not be read"));
  // A short read of the descriptor counts as not recognized rather than as a read error.
  if (static_cast<std::size_t>(n) < SECTOR || descriptor[0] != 1 || descriptor.substr(1, 5) != "CD001")
    return std::unexpected(std::string("image not recognized"));
  const std::string_view bytes = descriptor;
  // Both values are widened to 64 bits so that their product cannot overflow. For example, 1000
  // blocks of 2048 bytes require a file of at least 2048000 bytes.
  const std::uint64_t blocks = little_endian(bytes.substr(80, 4));
  const std::uint64_t block_size = little_endian(bytes.substr(128, 2));
  if (block_size == 0 || blocks * block_size > static_cast<std::uint64_t>(st.st_size))
    return std::unexpected(std::string("image data is truncated"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> write_image(const std::vector<Member>& members, std::string_view volume_name) {
  return host::flatpkg::write_iso9660(members, std::string(volume_name));
}

namespace {

// The image opened and its volume checked.
std::expected<host::UniqueFd, std::string> opened_image(const std::filesystem::path& image) {
  // O_NONBLOCK keeps the open call from hanging on a FIFO, which check_volume then refuses. Every
  // open failure is reported with the same message, whatever errno holds.
  host::UniqueFd fd(::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string("No such file or directory"));
  if (auto checked = check_volume(fd.get()); !checked) return std::unexpected(checked.error());
  return fd;
}

}  // namespace

std::expected<void, std::string> extract_image(const std::filesystem::path& image, const std::filesystem::path& into) {
  auto fd = opened_image(image);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor that was checked is the one read from, so the path is not opened a second time.
  return host::flatpkg::extract_image_file(fd->get(), into);
}

std::expected<void, std::string> extract_image(const std::filesystem::path& image, int into) {
  auto fd = opened_image(image);
  if (!fd) return std::unexpected(fd.error());
  return host::flatpkg::extract_image_file(fd->get(), into);
}

}  // namespace diskimage
