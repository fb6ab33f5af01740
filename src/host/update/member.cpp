// Which members of an update archive may be written, and how: the filter the unpacking applies to
// every member, in the archive's order, before the disk sees it.
#include "host/update/update.hpp"

#include "host/limits.hpp"

#include <climits>
#include <sys/stat.h>

#include <algorithm>

namespace update {

namespace {

const std::string OUTSIDE = "the archive holds something other than the application";
const std::string LINK_OUT = "the archive holds a link that leads out of the application";
const std::string BENEATH_LINK = "the archive holds a member beneath a link";
const std::string TOO_MANY_LINKS = "the archive holds too many links to judge";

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

// What the links of one archive may record while they are judged: far more than a bundle's links
// need, and the bound on what an archive of absurd links can make this process hold.
constexpr std::size_t LINK_RECORD_LIMIT = 16u << 20;

// Each "/"-separated name of `path`, in order.
template <typename Visit>
void for_each_name(std::string_view path, Visit visit) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    visit(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool MemberFilter::beneath_link(const std::string& path) const {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (links_.contains(std::string_view(path).substr(0, slash))) return true;
  }
  return links_.contains(path);
}

// Where a link at `link` leads: its target read from the link's folder, each name looked up through
// the links admitted so far (as the system does: ".." after a link is the parent of where it leads).
// Refused when the resolution climbs above the bundle folder or ends at it. The paths it passes
// through, and the folders the link itself lies in, are recorded: a link placed there later would
// change where this one leads.
std::expected<std::string, std::string> MemberFilter::resolve(const std::string& link, std::string_view target) {
  const auto out = std::unexpected(LINK_OUT);
  const std::size_t slash = link.rfind('/');
  if (slash == std::string::npos || target.empty() || target.front() == '/' || target.size() >= PATH_MAX) return out;
  auto record = [&](const std::string& path) {
    if (passed_.insert(path).second) recorded_ += path.size();
    return recorded_ <= LINK_RECORD_LIMIT;
  };
  std::string at = link.substr(0, slash);
  for (std::string_view up = at;; up = up.substr(0, up.rfind('/'))) {
    if (!record(std::string(up))) return std::unexpected(TOO_MANY_LINKS);
    if (up.find('/') == std::string_view::npos) break;
  }
  bool within = true;
  for_each_name(target, [&](std::string_view name) {
    if (!within || name.empty() || name == ".") return;
    if (name == "..") {
      const std::size_t parent = at.rfind('/');
      if (parent == std::string::npos) {
        within = false;  // above the bundle folder
      } else {
        at.resize(parent);
      }
      return;
    }
    at.append("/").append(name);
    if (!record(at)) within = false;
    if (auto leads = links_.find(at); leads != links_.end()) at = leads->second;
  });
  if (recorded_ > LINK_RECORD_LIMIT) return std::unexpected(TOO_MANY_LINKS);
  if (!within || at.find('/') == std::string::npos) return out;  // above the bundle folder, or the folder itself
  return at;
}

std::expected<AdmittedMember, std::string> MemberFilter::admit(const ArchiveMember& member) {
  auto path = inside_path(member.path, folder_);
  if (!path) return std::unexpected(OUTSIDE);
  const std::string key = path->string();
  if (!path->empty() && beneath_link(key)) return std::unexpected(BENEATH_LINK);
  AdmittedMember admitted{*path, {}, host::safe_mode(member.mode)};
  if (member.hardlink) {
    auto target = inside_path(*member.hardlink, folder_);
    if (!target || target->empty() || path->empty() || (member.type != 0 && member.type != S_IFREG)) {
      return std::unexpected(OUTSIDE);
    }
    // A hard link to a link would be a copy of it in another folder, leading elsewhere.
    if (beneath_link(target->string())) return std::unexpected(LINK_OUT);
    admitted.hardlink = *target;
    return admitted;
  }
  switch (member.type) {
    case S_IFREG:
    case S_IFDIR:
      return admitted;
    case S_IFLNK: {
      if (path->empty() || !member.symlink || passed_.contains(key)) return std::unexpected(LINK_OUT);
      auto leads = resolve(key, *member.symlink);
      if (!leads) return std::unexpected(leads.error());
      links_.emplace(key, std::move(*leads));
      return admitted;
    }
    default:
      return std::unexpected(std::string("the archive holds a device, FIFO or socket"));
  }
}

}  // namespace update
