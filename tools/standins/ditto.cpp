// /usr/bin/ditto SRC DST: copies a file or a folder tree, keeping modes and copying symbolic links
// as links (never following them). Beneath the folders that hold SRC and DST, everything is reached
// from held folders one name at a time without following a link, files are created exclusively,
// and modes are set on the open files. A folder's contents are merged into an existing DST folder, with
// files of the same name replaced; DST's missing parents are created. A file copied onto an
// existing folder goes inside it. Folders are given their modes after their contents, so a
// read-only source (a mounted image) copies as it would for the superuser. Modes are made safe
// (no setuid, setgid or sticky bit, nothing group- or world-writable), and one copy stops past the
// expansion bounds of host/limits.hpp.
#include "host/beneath.hpp"
#include "host/hold.hpp"
#include "host/limits.hpp"
#include "host/unique_fd.hpp"
#include "standin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct Failure {
  fs::path path;
  std::error_code error;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Copies a regular file's bytes in bounded pieces; the error is the one the system gave (the
// library's own copy reports a short write on a full disk as an input/output error).
std::error_code copy_file_bytes(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    host::before_write(static_cast<std::uint64_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_error();
      done += w;
    }
  }
}

mode_t safe(mode_t mode) { return static_cast<mode_t>(host::safe_mode(mode & 07777)); }

// One end of a copy: an entry `name` of a held folder, and its path for messages.
struct End {
  int folder;
  std::string name;
  fs::path path;
};

std::optional<Failure> copy_entry(const End& from, const End& to, host::ExpansionBudget& budget);

// Copies the folder `from` (status `source`) onto `to`, merging into a folder already there.
std::optional<Failure> copy_folder(const End& from, const struct stat& source, const End& to, const struct stat* target,
                                   host::ExpansionBudget& budget) {
  if (target != nullptr && !S_ISDIR(target->st_mode) && ::unlinkat(to.folder, to.name.c_str(), 0) != 0)
    return Failure{to.path, last_error()};
  if ((target == nullptr || !S_ISDIR(target->st_mode)) && ::mkdirat(to.folder, to.name.c_str(), 0700) != 0)
    return Failure{to.path, last_error()};
  host::UniqueFd out = host::open_beneath(to.folder, to.name, O_RDONLY | O_DIRECTORY);
  struct stat made{};
  if (!out || ::fstat(out.get(), &made) != 0 || ::fchmod(out.get(), (made.st_mode & 07777) | S_IRWXU) != 0)
    return Failure{to.path, last_error()};
  host::UniqueFd in = host::open_beneath(from.folder, from.name, O_RDONLY | O_DIRECTORY);
  if (!in) return Failure{from.path, last_error()};
  auto names = host::entry_names(in.get());
  if (!names) return Failure{from.path, std::error_code(names.error(), std::generic_category())};
  for (const auto& name : *names) {
    if (auto failed = copy_entry({in.get(), name, from.path / name}, {out.get(), name, to.path / name}, budget))
      return failed;
  }
  if (::fchmod(out.get(), safe(source.st_mode)) != 0) return Failure{to.path, last_error()};
  return std::nullopt;
}

// Copies the entry `from` onto `to`: a folder is merged, anything else replaces what is there. Both
// ends are reached from their held folders without following a link; files are created exclusively
// and get their modes on the open file.
std::optional<Failure> copy_entry(const End& from, const End& to, host::ExpansionBudget& budget) {
  struct stat source{};
  if (::fstatat(from.folder, from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return Failure{from.path, last_error()};
  if (!budget.admit_entry()) return Failure{from.path, std::make_error_code(std::errc::file_too_large)};
  struct stat target{};
  const bool target_exists = ::fstatat(to.folder, to.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (S_ISDIR(source.st_mode)) return copy_folder(from, source, to, target_exists ? &target : nullptr, budget);
  if (target_exists) {
    auto removed = host::remove_tree_at(to.folder, to.name);
    if (!removed) return Failure{to.path, std::error_code(removed.error(), std::generic_category())};
  }
  if (S_ISLNK(source.st_mode)) {
    std::string link(static_cast<std::size_t>(source.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(from.folder, from.name.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return Failure{from.path, last_error()};
    link.resize(static_cast<std::size_t>(n));
    if (::symlinkat(link.c_str(), to.folder, to.name.c_str()) != 0) return Failure{to.path, last_error()};
    return std::nullopt;
  }
  if (!S_ISREG(source.st_mode)) return Failure{to.path, std::make_error_code(std::errc::not_supported)};
  if (!budget.admit_bytes(static_cast<std::uint64_t>(source.st_size)))
    return Failure{from.path, std::make_error_code(std::errc::file_too_large)};
  host::UniqueFd in(::openat(from.folder, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!in) return Failure{from.path, last_error()};
  host::UniqueFd out(::openat(to.folder, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Failure{to.path, last_error()};
  std::error_code ec = copy_file_bytes(in.get(), out.get());
  if (!ec && ::fchmod(out.get(), safe(source.st_mode)) != 0) ec = last_error();
  if (!ec && ::close(out.release()) != 0) ec = last_error();
  return ec ? std::optional<Failure>(Failure{to.path, ec}) : std::nullopt;
}

// The folder holding `path` (made with its missing parents when `make`), opened by the caller's own
// path.
host::UniqueFd folder_of(const fs::path& path, bool make, std::error_code& ec) {
  ec.clear();
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (make) fs::create_directories(parent, ec);
  if (ec) return host::UniqueFd();
  host::UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) ec = last_error();
  return folder;
}

// The path with a last name to reach it by: "a/b/" is "a/b", and "a/.." is named by what it is.
fs::path named(fs::path path) {
  if (path.filename() == "." || path.filename() == "..") path = fs::absolute(path).lexically_normal();
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

int ditto_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0].empty() || args[1].empty() || args[0].front() == '-' || args[1].front() == '-') {
    std::fprintf(stderr, "Usage: ditto src dst\n");
    return 1;
  }
  const fs::path from = named(args[0]);
  fs::path to = named(args[1]);
  std::error_code ec;
  const auto source = fs::symlink_status(from, ec);
  if (!fs::exists(source)) {
    std::fprintf(stderr, "ditto: %s: No such file or directory\n", from.c_str());
    return 1;
  }
  if (!fs::is_directory(source) && fs::is_directory(fs::symlink_status(to, ec))) to /= from.filename();
  if (fs::is_directory(source)) {
    // A folder copied into itself would never end.
    const auto relative = fs::weakly_canonical(to, ec).lexically_relative(fs::weakly_canonical(from, ec));
    if (!relative.empty() && *relative.begin() != "..") {
      std::fprintf(stderr, "ditto: %s: cannot copy a folder into itself\n", to.c_str());
      return 1;
    }
  }
  host::UniqueFd source_folder = folder_of(from, false, ec);
  if (!source_folder) {
    std::fprintf(stderr, "ditto: %s: %s\n", from.c_str(), ec.message().c_str());
    return 1;
  }
  host::UniqueFd target_folder = folder_of(to, true, ec);
  if (!target_folder) {
    std::fprintf(stderr, "ditto: %s: %s\n", to.parent_path().c_str(), ec.message().c_str());
    return 1;
  }
  host::ExpansionBudget budget;
  const End copied_from{source_folder.get(), from.filename().string(), from};
  const End copied_to{target_folder.get(), to.filename().string(), to};
  if (auto failed = copy_entry(copied_from, copied_to, budget)) {
    std::fprintf(stderr, "ditto: %s: %s\n", failed->path.c_str(), failed->error.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

KELVO_STANDIN("ditto", ditto_main);
