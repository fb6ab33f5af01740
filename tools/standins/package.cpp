#include "package.hpp"

#include "host/beneath.hpp"
#include "host/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace standin {
namespace {

// The largest Distribution or PackageInfo read: far beyond any real one.
constexpr std::uint64_t DESCRIPTION_LIMIT = 1u << 20;

std::unexpected<std::string> failed(const fs::path& path, int error) {
  return std::unexpected(path.string() + ": " + std::generic_category().message(error));
}

// The hidden staging folder made in the held install folder, for this process alone (0700), and
// opened without following a link; refused when the name no longer holds that folder by then (one
// of another owner, or open to others).
std::expected<host::UniqueFd, int> make_staging(int folder, const std::string& staging) {
  if (::mkdirat(folder, staging.c_str(), 0700) != 0) return std::unexpected(errno);
  host::UniqueFd staged = host::open_beneath(folder, staging, O_RDONLY | O_DIRECTORY);
  struct stat st{};
  if (!staged || ::fstat(staged.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::unexpected(EPERM);
  return staged;
}

// Writes a payload into its install location whole, bundle by bundle. The install location is opened
// beneath the host root without following a link (a missing folder is made relative to its opened
// parent), and everything is first written beneath a hidden staging folder made inside it and held
// open; each finished top-level entry then takes its place with one rename between the two held
// folders (an entry already there is exchanged with it and removed beneath the staging folder). A
// failure or a kill therefore leaves every bundle either as it was or complete, and the files of a
// replaced bundle are new files (new inode and status-change time), as the real Installer's are.
// Since nothing goes by a name in the install folder once the staging folder is open, another user
// who may write there and renames the staging folder or puts a link in its place changes only where
// the staging folder's name points, never what is written or moved. The hidden folder of a killed
// run is removed by the next run here, or by the helper's next request.
std::expected<void, std::string> place_payload(const std::string& location,
                                               const std::function<std::expected<void, std::string>(int)>& write) {
  const fs::path where = host::system_path(location);
  host::UniqueFd folder = host::make_system_folder(location);
  if (!folder) return failed(where, errno);
  host::sweep_hidden_siblings(folder.get());
  const std::string staging = host::hidden_sibling_name("installing");
  auto staged = make_staging(folder.get(), staging);
  if (!staged) return failed(where / staging, staged.error());
  auto written = write(staged->get());
  if (written) {
    auto names = host::entry_names(staged->get());
    if (!names) written = failed(where / staging, names.error());
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      if (auto placed = host::place_whole(staged->get(), name, folder.get(), name); !placed) {
        written = failed(where / name, placed.error());
        break;
      }
    }
  }
  // Emptied through the held descriptor; the name is removed only while it is an empty folder.
  for (const auto& name : host::entry_names(staged->get()).value_or(std::vector<std::string>{}))
    (void)host::remove_tree_at(staged->get(), name);
  (void)::unlinkat(folder.get(), staging.c_str(), AT_REMOVEDIR);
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
      auto done = place_payload(*location, [&](int staging) -> std::expected<void, std::string> {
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
