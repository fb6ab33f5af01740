#include "diskimage.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace diskimage {
namespace {

constexpr std::size_t SECTOR = 2048;
constexpr std::size_t DESCRIPTOR_OFFSET = 16 * SECTOR;  // the primary volume descriptor

std::string archive_error(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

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

// Entry names as the reader gives them ("./a/b" or "a/b"); absolute names and ".." are refused.
std::expected<std::string, std::string> member_path(std::string_view raw) {
  while (raw.starts_with("./")) raw.remove_prefix(2);
  std::string out;
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t end = std::min(raw.find('/', pos), raw.size());
    std::string_view part = raw.substr(pos, end - pos);
    if (part == ".." || (pos == 0 && part.empty() && !raw.empty())) return std::unexpected("entry outside the image: " + std::string(raw));
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + std::string(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> write_image(const std::vector<Member>& members, std::string_view volume_name) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_iso9660(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "no ISO 9660"));
  std::string volume(volume_name);
  archive_write_set_format_option(a.get(), "iso9660", "volume-id", volume.c_str());
  std::string out;
  auto on_write = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, on_write, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(archive_error(a.get(), "cannot open the image"));
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.path.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    archive_entry_set_size(e.get(), 0);
    switch (m.kind) {
      case Member::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::Kind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case Member::Kind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.data.c_str());
        break;
    }
    archive_entry_set_perm(e.get(), m.mode);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "header"));
    if (m.kind == Member::Kind::File && !m.data.empty() &&
        archive_write_data(a.get(), m.data.data(), m.data.size()) < 0)
      return std::unexpected(archive_error(a.get(), "data"));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "close"));
  return out;
}

std::expected<std::vector<Member>, std::string> read_image(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return std::unexpected(std::string("No such file or directory"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the image could not be read"));
  if (auto checked = check_volume(bytes); !checked) return std::unexpected(checked.error());

  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_iso9660(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(archive_error(a.get(), "image not recognized"));
  std::vector<Member> members;
  std::map<std::string, std::size_t> by_path;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_error(a.get(), "damaged image"));
    auto path = member_path(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    if (!path) return std::unexpected(path.error());
    if (path->empty()) continue;
    Member m;
    m.path = *path;
    m.mode = archive_entry_perm(entry) & 07777;
    if (const char* link = archive_entry_hardlink(entry)) {
      // Files sharing their data (empty files among them) come as hard links to an earlier entry.
      auto target = member_path(link);
      auto found = target ? by_path.find(*target) : by_path.end();
      if (found == by_path.end()) return std::unexpected("damaged image: dangling entry " + m.path);
      m.kind = Member::Kind::File;
      m.data = members[found->second].data;
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
          m.kind = Member::Kind::Directory;
          break;
        case AE_IFLNK:
          m.kind = Member::Kind::Symlink;
          m.data = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
          break;
        case AE_IFREG: {
          char buffer[65536];
          for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0) return std::unexpected(archive_error(a.get(), "damaged image"));
            if (n == 0) break;
            m.data.append(buffer, static_cast<std::size_t>(n));
          }
          break;
        }
        default:
          return std::unexpected("unsupported entry in the image: " + m.path);
      }
    }
    by_path[m.path] = members.size();
    members.push_back(std::move(m));
  }
  // Parents before their children, whatever order the directory records gave.
  std::stable_sort(members.begin(), members.end(), [](const Member& x, const Member& y) {
    return std::count(x.path.begin(), x.path.end(), '/') < std::count(y.path.begin(), y.path.end(), '/');
  });
  return members;
}

}  // namespace diskimage
