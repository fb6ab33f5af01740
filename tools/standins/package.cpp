#include "package.hpp"

#include "host/beneath.hpp"
#include "host/system.hpp"

#include <fcntl.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace standin {
namespace {

// The largest Distribution or PackageInfo read: far beyond any real one.
constexpr std::uint64_t DESCRIPTION_LIMIT = 1u << 20;

// Writes a payload into its install location whole, bundle by bundle: everything is first written
// into a hidden folder beside the bundles, and each finished top-level entry then takes its place
// with one rename (an entry already there is exchanged with it and removed). A failure or a kill
// therefore leaves every bundle either as it was or complete, and the files of a replaced bundle are
// new files (new inode and status-change time), as the real Installer's are. The hidden folder of a
// killed run is removed by the next run here, or by the helper's next request.
// The install location is opened (and made where missing) beneath the host root without following a
// link, so a folder someone replaced by a link is refused, never written through or swept.
std::expected<void, std::string> place_payload(const std::string& location,
                                               const std::function<std::expected<void, std::string>(const fs::path&)>& write) {
  const fs::path into = host::system_path(location);
  std::error_code ec;
  host::UniqueFd folder = host::make_system_folder(location);
  if (!folder) return std::unexpected(into.string() + ": " + std::generic_category().message(errno));
  host::sweep_hidden_siblings(folder.get());
  const std::string staging = host::hidden_sibling_name("installing");
  // Written through the opened folder, so a link swapped in at its path afterwards leads nowhere.
  const fs::path held = "/proc/self/fd/" + std::to_string(folder.get());
  auto written = write(held / staging);
  std::vector<std::string> names;
  for (fs::directory_iterator it(held / staging, ec), end; written && !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (written && ec) written = std::unexpected((into / staging).string() + ": " + ec.message());
  for (const auto& name : names) {
    if (!written) break;
    if (auto placed = host::place_whole(folder.get(), staging + "/" + name, name); !placed)
      written = std::unexpected((into / name).string() + ": " + std::generic_category().message(placed.error()));
  }
  (void)host::remove_tree_at(folder.get(), staging);
  return written;
}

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
      auto done = place_payload(*location, [&](const fs::path& staging) -> std::expected<void, std::string> {
        auto written = package.file.extract_member(*payload, staging);
        if (!written) return std::unexpected("the payload of " + file->second + " could not be installed: " + written.error());
        return {};
      });
      if (!done) return std::unexpected(done.error());
    }
  }
  return {};
}

}  // namespace standin
