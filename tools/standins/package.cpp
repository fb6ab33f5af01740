#include "package.hpp"

#include "host/beneath.hpp"
#include "host/system.hpp"

#include <fcntl.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace standin {
namespace {

// Writes a payload into its install location whole, bundle by bundle: everything is first written
// into a hidden folder beside the bundles, and each finished top-level entry then takes its place
// with one rename (an entry already there is exchanged with it and removed). A failure or a kill
// therefore leaves every bundle either as it was or complete, and the files of a replaced bundle are
// new files (new inode and status-change time), as the real Installer's are. The hidden folder of a
// killed run is removed by the next run here, or by the helper's next request.
std::expected<void, std::string> place_payload(const std::vector<Member>& payload, const fs::path& into) {
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(into.string() + ": " + ec.message());
  host::UniqueFd folder(::open(into.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(into.string() + ": " + std::generic_category().message(errno));
  host::sweep_hidden_siblings(folder.get());
  const std::string staging = host::hidden_sibling_name("installing");
  auto written = host::flatpkg::extract(payload, into / staging);
  std::vector<std::string> names;
  for (fs::directory_iterator it(into / staging, ec), end; written && !ec && it != end; it.increment(ec))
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
      auto done = place_payload(*content, host::system_path(*location));
      if (!done) return std::unexpected(done.error());
    }
  }
  return {};
}

}  // namespace standin
