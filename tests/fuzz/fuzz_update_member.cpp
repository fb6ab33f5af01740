// The filter the members of an update archive pass, in order: never crash; what it admits lies inside
// the bundle folder, only files, folders and links pass, no admitted mode carries setuid, setgid,
// sticky or group/world write, nothing is admitted beneath an admitted link, and every admitted link,
// resolved as the system resolves it through all the links admitted so far (also those admitted
// after it), leads somewhere inside the bundle folder.
//
// Input: members separated by newlines, each one byte choosing its kind, two bytes of mode, then
// the path, the hard-link target and the symbolic-link target separated by NUL bytes (a missing or
// empty part is absent).
#include "host/update/update.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

using Links = std::map<std::string, std::string>;  // an admitted link's path -> its target

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : "/") + name;
  return out;
}

// Whether `path`, or a folder it lies in, is an admitted link.
bool beneath_link(const std::string& path, const Links& links, bool itself) {
  for (const auto& [link, target] : links) {
    if ((itself && path == link) || path.starts_with(link + "/")) return true;
  }
  return false;
}

// Where the link at `link` leads, as the system resolves it: each name looked up in turn, a link's
// target put in its place; false when the resolution climbs above the bundle folder or ends at it. A
// resolution past 40 links fails in the system (ELOOP) and leads nowhere.
bool leads_inside(const std::string& link, const Links& links) {
  std::vector<std::string> at = names_of(link);
  at.pop_back();
  std::deque<std::string> rest;
  for (auto& name : names_of(links.at(link))) rest.push_back(std::move(name));
  for (int hops = 0; !rest.empty();) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(name);
    auto found = links.find(joined(at));
    if (found == links.end()) continue;
    if (++hops > 40) return true;
    at.pop_back();
    auto target = names_of(found->second);
    rest.insert(rest.begin(), target.begin(), target.end());
  }
  return at.size() > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  update::MemberFilter filter(FOLDER);
  Links links;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t record_end = input.find('\n');
    std::string_view record = input.substr(0, record_end);
    input = record_end == std::string_view::npos ? std::string_view() : input.substr(record_end + 1);
    if (record.size() < 3) continue;
    constexpr unsigned TYPES[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK, 0};
    const unsigned type = TYPES[static_cast<unsigned char>(record[0]) % 8];
    const unsigned mode =
        (static_cast<unsigned>(static_cast<unsigned char>(record[1])) << 8 | static_cast<unsigned char>(record[2])) &
        07777;
    std::string_view rest = record.substr(3);
    std::string_view parts[3];
    bool present[3] = {};
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
      const auto end = rest.find('\0');
      parts[i] = rest.substr(0, end);
      present[i] = !parts[i].empty();
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    update::ArchiveMember member{parts[0], type, mode,
                                 present[1] ? std::optional<std::string_view>(parts[1]) : std::nullopt,
                                 present[2] ? std::optional<std::string_view>(parts[2]) : std::nullopt};
    auto admitted = filter.admit(member);
    if (!admitted) continue;
    if ((admitted->mode & 07022) != 0) std::abort();
    if (admitted->path.empty()) continue;  // the archive's own root: skipped, never written
    if (!stays_below_folder(admitted->path)) std::abort();
    const std::string path = admitted->path.string();
    if (beneath_link(path, links, true)) std::abort();
    if (member.hardlink) {
      if (!stays_below_folder(admitted->hardlink)) std::abort();
      if (beneath_link(admitted->hardlink.string(), links, true)) std::abort();
      continue;
    }
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) std::abort();
    if (type != S_IFLNK) continue;
    if (!member.symlink || std::filesystem::path(*member.symlink).is_absolute()) std::abort();
    links.emplace(path, std::string(*member.symlink));
    for (const auto& [link, target] : links) {
      if (beneath_link(link, links, false) || !leads_inside(link, links)) std::abort();
    }
  }
  return 0;
}
