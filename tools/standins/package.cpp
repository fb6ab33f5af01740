#include "package.hpp"

#include "host/system.hpp"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace standin {
namespace {

// The largest Distribution or PackageInfo read: far beyond any real one.
constexpr std::uint64_t DESCRIPTION_LIMIT = 1u << 20;

// A file of the payload that is already installed is moved aside until the extraction has written
// its replacement, so the new file is a new file (new inode and status-change time) as the real
// Installer's is; the old ones are deleted afterwards. Nothing is moved through a symbolic link on
// the way; the extraction refuses such a path anyway.
void set_aside_replaced_file(const Member& m, const fs::path& into, std::vector<fs::path>& aside) {
  if (m.kind == Member::Kind::Directory) return;
  const fs::path target = into / m.path;
  bool through_link = false;
  for (fs::path p = target.parent_path(); p != into && p.has_relative_path(); p = p.parent_path())
    through_link = through_link || fs::is_symlink(p);
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (through_link || !fs::exists(status) || fs::is_directory(status)) return;
  fs::path old = target;
  old += ".replaced-by-installer";
  fs::rename(target, old, ec);
  if (!ec) aside.push_back(std::move(old));
}

// Where a component's payload is written: its install location under the host root.
fs::path payload_destination(const std::string& install_location) { return host::system_path(install_location); }

}  // namespace

std::expected<Package, std::string> open_package(const std::string& path) {
  auto file = host::flatpkg::PackageFile::open(path);
  if (!file) return std::unexpected("the package " + path + " could not be read: " + file.error());
  if (host::flatpkg::check_signature(*file).state == host::flatpkg::SignatureState::Invalid)
    return std::unexpected("the package " + path + " is damaged or its signature is invalid");
  const Member* distribution = file->find("Distribution");
  if (distribution == nullptr || distribution->kind != Member::Kind::File)
    return std::unexpected(std::string("the package has no Distribution"));
  auto text = file->read(*distribution, DESCRIPTION_LIMIT);
  if (!text) return std::unexpected("the package " + path + " could not be read: " + text.error());
  auto parsed = host::flatpkg::parse_distribution(*text);
  if (!parsed) return std::unexpected(parsed.error());
  return Package{std::move(*file), std::move(*parsed)};
}

std::expected<void, std::string> install_choices(const Package& package, const std::map<std::string, bool>& changes) {
  std::map<std::string, std::string> files(package.distribution.package_files.begin(),
                                           package.distribution.package_files.end());
  for (const auto& choice : package.distribution.choices) {
    bool selected = choice.start_selected;
    if (auto change = changes.find(choice.id); change != changes.end()) selected = change->second;
    if (!selected) continue;
    for (const auto& ref : choice.package_refs) {
      auto file = files.find(ref);
      if (file == files.end()) return std::unexpected("the package reference " + ref + " is missing");
      const Member* info = package.file.find(file->second + "/PackageInfo");
      const Member* payload = package.file.find(file->second + "/Payload");
      if (info == nullptr || payload == nullptr || info->kind != Member::Kind::File ||
          payload->kind != Member::Kind::File)
        return std::unexpected("the component " + file->second + " is incomplete");
      auto info_text = package.file.read(*info, DESCRIPTION_LIMIT);
      if (!info_text) return std::unexpected("the component " + file->second + " is incomplete");
      auto location = host::flatpkg::install_location(*info_text);
      if (!location) return std::unexpected(location.error());
      const fs::path into = payload_destination(*location);
      std::vector<fs::path> aside;
      auto done = package.file.extract_member(*payload, into, [&](const Member& m) { set_aside_replaced_file(m, into, aside); });
      for (const auto& old : aside) {
        // Kept when the extraction failed, so a failed install leaves the old files in place.
        std::error_code ignored;
        if (done) fs::remove(old, ignored);
        else fs::rename(old, fs::path(old).replace_extension(), ignored);
      }
      if (!done) return std::unexpected("the payload of " + file->second + " is damaged: " + done.error());
    }
  }
  return {};
}

}  // namespace standin
