// Which members of an update archive may be written, and how: the filter the unpacking applies to
// every member before the disk sees it.
#include "host/update/update.hpp"

#include "host/limits.hpp"

#include <sys/stat.h>

#include <vector>

namespace update {

namespace {

const std::string OUTSIDE = "the archive holds something other than the application";

// A member's path made plain (no "." and no empty parts), or nothing when it is absolute or climbs
// with "..".
std::optional<std::filesystem::path> plain_path(std::string_view raw) {
  const std::filesystem::path path(raw);
  if (path.is_absolute()) return std::nullopt;
  std::filesystem::path clean;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return std::nullopt;
    clean /= part;
  }
  return clean;
}

// A member's path below the staging folder, or nothing when it is not inside the bundle folder: its
// first component is the bundle folder's name. The archive's own root ("./") gives an empty path.
std::optional<std::filesystem::path> inside_path(std::string_view raw, const std::string& folder) {
  auto clean = plain_path(raw);
  if (!clean || (!clean->empty() && *clean->begin() != folder)) return std::nullopt;
  return clean;
}

// Whether a symbolic link at `link` (below the staging folder) with this target points at something
// inside the bundle folder: a relative target whose ".." never climb above it.
bool stays_inside(const std::filesystem::path& link, std::string_view target) {
  if (target.empty()) return false;
  const std::filesystem::path relative(target);
  if (relative.is_absolute()) return false;
  std::vector<std::filesystem::path> parts(link.begin(), link.end());
  parts.pop_back();  // the link's own name: its target is read from the folder holding it
  for (const auto& part : relative) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (parts.size() <= 1) return false;  // above the bundle folder
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return parts.size() > 1;
}

}  // namespace

std::expected<AdmittedMember, std::string> admit_member(const ArchiveMember& member, const std::string& folder) {
  auto path = inside_path(member.path, folder);
  if (!path) return std::unexpected(OUTSIDE);
  AdmittedMember admitted{*path, {}, host::safe_mode(member.mode)};
  if (member.hardlink) {
    auto target = inside_path(*member.hardlink, folder);
    if (!target || target->empty() || path->empty() || (member.type != 0 && member.type != S_IFREG)) {
      return std::unexpected(OUTSIDE);
    }
    admitted.hardlink = *target;
    return admitted;
  }
  switch (member.type) {
    case S_IFREG:
    case S_IFDIR:
      return admitted;
    case S_IFLNK:
      if (path->empty() || !member.symlink || !stays_inside(*path, *member.symlink)) {
        return std::unexpected(std::string("the archive holds a link that leads out of the application"));
      }
      return admitted;
    default:
      return std::unexpected(std::string("the archive holds a device, FIFO or socket"));
  }
}

}  // namespace update
