// Installing a verified archive over the running bundle (the new version is started by host/relaunch).
//
// The bundle's path always holds one complete bundle: the new one is unpacked beside the old one
// under a hidden temporary name in the same folder, the two are exchanged by one renameat2 call
// with RENAME_EXCHANGE, and only then is the old one (now under the temporary name) removed. A
// process killed at any moment leaves the old bundle (before the exchange) or the new one (after
// it), plus at most a temporary folder named after its owner (host/update/staging.hpp), which the
// application's next start removes, or else the next installation.
#include "host/update/update.hpp"

#include "host/hold.hpp"
#include "host/limits.hpp"
#include "host/owner.hpp"
#include "host/update/staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace update {

namespace {

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

std::string archive_error(archive* a, const char* otherwise) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : otherwise;
}

// Unpacks the archive into the staging folder, each member through the archive's MemberFilter, within
// the expansion bounds.
std::expected<void, std::string> unpack(int fd, const std::filesystem::path& staging, const std::string& folder) {
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
  Archive in(archive_read_new(), archive_read_free);
  Archive out(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Members are filtered and rebased below; besides, the disk writer refuses to follow a symbolic
  // link made by the archive and any ".." that slips through. The modes it sets are the filtered ones.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_error(in.get(), "the archive cannot be read"));
  }
  host::ExpansionBudget budget;
  MemberFilter filter(folder);
  bool found = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "the archive cannot be read"));
    const char* raw = archive_entry_pathname(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);
    ArchiveMember member{raw ? raw : "", archive_entry_filetype(entry), archive_entry_perm(entry),
                         hardlink ? std::optional<std::string_view>(hardlink) : std::nullopt,
                         symlink ? std::optional<std::string_view>(symlink) : std::nullopt};
    if (raw == nullptr) return std::unexpected(std::string("the archive holds something other than the application"));
    auto admitted = filter.admit(member);
    if (!admitted) return std::unexpected(admitted.error());
    if (admitted->path.empty()) continue;
    const la_int64_t announced = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (!budget.admit_entry() || !budget.could_hold(static_cast<std::uint64_t>(std::max<la_int64_t>(announced, 0)))) {
      return std::unexpected(std::string(host::EXPANSION_TOO_LARGE));
    }
    archive_entry_set_pathname(entry, (staging / admitted->path).c_str());
    if (!admitted->hardlink.empty()) archive_entry_set_hardlink(entry, (staging / admitted->hardlink).c_str());
    archive_entry_set_perm(entry, admitted->mode);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(archive_error(out.get(), "the application cannot be written"));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (!budget.admit_bytes(size)) return std::unexpected(std::string(host::EXPANSION_TOO_LARGE));
      host::before_write(size);
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(archive_error(out.get(), "the application cannot be written"));
      }
    }
    if (rc != ARCHIVE_EOF) return std::unexpected(archive_error(in.get(), "the archive cannot be read"));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_error(out.get(), "the application cannot be written"));
    }
    found = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(out.get(), "the application cannot be written"));
  }
  std::error_code ec;
  if (!found || !std::filesystem::is_regular_file(staging / folder / "Contents" / "Info.plist", ec)) {
    return std::unexpected(std::string("the archive holds no application bundle"));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> install(const Bundle& bundle, int archive_fd,
                                                          std::string_view offered) {
  const auto fail = [](const std::string& why) {
    return std::unexpected("The update could not be installed: " + why + ".");
  };
  const auto parent = bundle.path.parent_path();
  const auto folder = bundle.path.filename().string();
  const auto prefix = staging_prefix(folder);
  std::error_code ec;
  // What an interrupted installation left: any staging folder but one whose owner (another process
  // of this application, installing now) still runs. Names without an owner are older versions'.
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto owner = host::owner_in_name(name, prefix);
    if (owner && owner->pid != getpid() && host::owner_runs(*owner)) continue;
    leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) std::filesystem::remove_all(leftover, ec);

  // The owner in the name lets the next start remove the folder of a process killed while unpacking.
  std::string name = (parent / (prefix + host::owner_token() + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr) return fail(std::strerror(errno));
  const std::filesystem::path staging = name;
  if (auto unpacked = unpack(archive_fd, staging, folder); !unpacked) {
    std::filesystem::remove_all(staging, ec);
    return fail(unpacked.error());
  }
  const auto fresh = staging / folder;
  auto executable = check_staged(fresh, bundle, offered);
  if (!executable) {
    std::filesystem::remove_all(staging, ec);
    return fail(executable.error());
  }
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.path.c_str(), RENAME_EXCHANGE) != 0) {
    const std::string why = std::strerror(errno);
    std::filesystem::remove_all(staging, ec);
    return fail(why);
  }
  // The old bundle is now inside the staging folder; a failure to remove it leaves a temporary
  // that the next installation removes.
  std::filesystem::remove_all(staging, ec);
  return *executable;
}

}  // namespace update
