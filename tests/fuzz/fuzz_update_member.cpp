// The filter every member of an update archive passes: never crash; what it admits lies inside the
// bundle folder, a link it admits leads to somewhere inside it, only files, folders and links pass,
// and no admitted mode carries setuid, setgid, sticky or group/world write.
//
// Input: one byte choosing the member's kind, two bytes of mode, then the path, the hard-link
// target and the symbolic-link target separated by NUL bytes (a missing part is absent).
#include "host/update/update.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

const std::string FOLDER = "Kelvo Tesk.app";

// `path` made plain by the rules of the file system, or nothing when it climbs above its start.
bool stays_below_folder(const std::filesystem::path& path) {
  int depth = 0;
  bool first = true;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 1) return false;
      continue;
    }
    if (depth == 0 && (!first || part != FOLDER)) return false;
    first = false;
    ++depth;
  }
  return depth >= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  constexpr unsigned TYPES[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK, 0};
  const unsigned type = TYPES[data[0] % 8];
  const unsigned mode = (static_cast<unsigned>(data[1]) << 8 | data[2]) & 07777;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string_view parts[3];
  bool present[3] = {};
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    const auto end = rest.find('\0');
    parts[i] = rest.substr(0, end);
    present[i] = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  update::ArchiveMember member{parts[0], type, mode,
                               present[1] ? std::optional<std::string_view>(parts[1]) : std::nullopt,
                               present[2] ? std::optional<std::string_view>(parts[2]) : std::nullopt};
  auto admitted = update::admit_member(member, FOLDER);
  if (!admitted) return 0;
  if ((admitted->mode & 07022) != 0) std::abort();
  if (admitted->path.empty()) return 0;  // the archive's own root: skipped, never written
  if (!stays_below_folder(admitted->path)) std::abort();
  if (member.hardlink) {
    if (!stays_below_folder(admitted->hardlink)) std::abort();
    return 0;
  }
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) std::abort();
  if (type == S_IFLNK) {
    if (!member.symlink || std::filesystem::path(*member.symlink).is_absolute()) std::abort();
    if (!stays_below_folder(admitted->path.parent_path() / std::filesystem::path(*member.symlink))) std::abort();
  }
  return 0;
}
