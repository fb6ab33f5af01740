#include "package.hpp"

#include "host/system.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace standin {
namespace {

// A file of the payload that is already installed is moved aside until the extraction has written
// its replacement, so the new file is a new file (new inode and status-change time) as the real
// Installer's is; the old ones are deleted afterwards. Nothing is moved through a symbolic link on
// the way; the extraction refuses such a path anyway.
std::vector<fs::path> set_aside_replaced_files(const std::vector<Member>& payload, const fs::path& into) {
  std::vector<fs::path> aside;
  for (const Member& m : payload) {
    if (m.kind == Member::Kind::Directory) continue;
    const fs::path target = into / m.path;
    bool through_link = false;
    for (fs::path p = target.parent_path(); p != into && p.has_relative_path(); p = p.parent_path())
      through_link = through_link || fs::is_symlink(p);
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (through_link || !fs::exists(status) || fs::is_directory(status)) continue;
    fs::path old = target;
    old += ".replaced-by-installer";
    fs::rename(target, old, ec);
    if (!ec) aside.push_back(std::move(old));
  }
  return aside;
}

}  // namespace

std::expected<Package, std::string> open_package(const std::string& path) {
  auto members = host::flatpkg::read_archive_file(path);
  if (!members) return std::unexpected("the package " + path + " could not be read: " + members.error());
  if (host::flatpkg::check_signature(*members).state == host::flatpkg::SignatureState::Invalid)
    return std::unexpected("the package " + path + " is damaged or its signature is invalid");
  const Member* distribution = nullptr;
  for (const Member& m : *members)
    if (m.path == "Distribution") distribution = &m;
  if (distribution == nullptr) return std::unexpected(std::string("the package has no Distribution"));
  auto parsed = host::flatpkg::parse_distribution(distribution->data);
  if (!parsed) return std::unexpected(parsed.error());
  return Package{std::move(*members), std::move(*parsed)};
}

std::expected<void, std::string> install_choices(const Package& package, const std::map<std::string, bool>& changes) {
  std::map<std::string, const Member*> by_path;
  for (const Member& m : package.members) by_path[m.path] = &m;
  std::map<std::string, std::string> files(package.distribution.package_files.begin(),
                                           package.distribution.package_files.end());
  for (const auto& choice : package.distribution.choices) {
    bool selected = choice.start_selected;
    if (auto change = changes.find(choice.id); change != changes.end()) selected = change->second;
    if (!selected) continue;
    for (const auto& ref : choice.package_refs) {
      auto file = files.find(ref);
      if (file == files.end()) return std::unexpected("the package reference " + ref + " is missing");
      auto info = by_path.find(file->second + "/PackageInfo");
      auto payload = by_path.find(file->second + "/Payload");
      if (info == by_path.end() || payload == by_path.end())
        return std::unexpected("the component " + file->second + " is incomplete");
      auto location = host::flatpkg::install_location(info->second->data);
      if (!location) return std::unexpected(location.error());
      auto content = host::flatpkg::read_archive(payload->second->data);
      if (!content) return std::unexpected("the payload of " + file->second + " is damaged: " + content.error());
      const fs::path into = host::system_path(*location);
      const auto aside = set_aside_replaced_files(*content, into);
      auto done = host::flatpkg::extract(*content, into);
      for (const auto& old : aside) {
        // Kept when the extraction failed, so a failed install leaves the old files in place.
        std::error_code ignored;
        if (done) fs::remove(old, ignored);
        else fs::rename(old, fs::path(old).replace_extension(), ignored);
      }
      if (!done) return std::unexpected(done.error());
    }
  }
  return {};
}

}  // namespace standin
