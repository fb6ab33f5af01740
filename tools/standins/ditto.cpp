// /usr/bin/ditto SRC DST: copies a file or a folder tree, keeping modes and copying symbolic links
// as links (never following them). A folder's contents are merged into an existing DST folder, with
// files of the same name replaced; DST's missing parents are created. A file copied onto an
// existing folder goes inside it. Folders are given their modes after their contents, so a
// read-only source (a mounted image) copies as it would for the superuser. Modes are made safe
// (no setuid, setgid or sticky bit, nothing group- or world-writable), and one copy stops past the
// expansion bounds of host/limits.hpp.
#include "host/hold.hpp"
#include "host/limits.hpp"
#include "host/unique_fd.hpp"
#include "standin.hpp"

#include <fcntl.h>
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

// Copies a regular file's bytes in bounded pieces; the error is the one the system gave (the
// library's own copy reports a short write on a full disk as an input/output error).
std::error_code copy_file_bytes(const fs::path& from, const fs::path& to) {
  const auto failed = [] { return std::error_code(errno, std::generic_category()); };
  host::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return failed();
  host::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failed();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    host::before_write(static_cast<std::uint64_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed();
      done += w;
    }
  }
  if (::close(out.release()) != 0) return failed();
  return {};
}

fs::perms safe(fs::perms mode) { return static_cast<fs::perms>(host::safe_mode(static_cast<unsigned>(mode))); }

std::optional<Failure> copy_entry(const fs::path& from, const fs::path& to, host::ExpansionBudget& budget) {
  std::error_code ec;
  const auto source = fs::symlink_status(from, ec);
  if (ec) return Failure{from, ec};
  if (!budget.admit_entry()) return Failure{from, std::make_error_code(std::errc::file_too_large)};
  const auto target = fs::symlink_status(to, ec);
  ec.clear();  // a missing target is the usual case
  const bool target_is_folder = fs::is_directory(target);
  if (fs::is_directory(source)) {
    if (fs::exists(target) && !target_is_folder) fs::remove(to, ec);
    if (!target_is_folder) fs::create_directory(to, ec);
    if (ec) return Failure{to, ec};
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (auto failed = copy_entry(it->path(), to / it->path().filename(), budget)) return failed;
    }
    if (ec) return Failure{from, ec};
    fs::permissions(to, safe(source.permissions()), ec);
    return ec ? std::optional<Failure>(Failure{to, ec}) : std::nullopt;
  }
  if (target_is_folder) fs::remove_all(to, ec);
  else if (fs::exists(target)) fs::remove(to, ec);
  if (ec) return Failure{to, ec};
  if (fs::is_symlink(source)) {
    fs::create_symlink(fs::read_symlink(from, ec), to, ec);
  } else if (fs::is_regular_file(source)) {
    const auto size = fs::file_size(from, ec);
    if (!ec && !budget.admit_bytes(size)) return Failure{from, std::make_error_code(std::errc::file_too_large)};
    if (!ec) ec = copy_file_bytes(from, to);
    if (!ec) fs::permissions(to, safe(source.permissions()), ec);
  } else {
    ec = std::make_error_code(std::errc::not_supported);
  }
  return ec ? std::optional<Failure>(Failure{to, ec}) : std::nullopt;
}

int ditto_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0].empty() || args[1].empty() || args[0].front() == '-' || args[1].front() == '-') {
    std::fprintf(stderr, "Usage: ditto src dst\n");
    return 1;
  }
  const fs::path from = args[0];
  fs::path to = args[1];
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
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "ditto: %s: %s\n", to.parent_path().c_str(), ec.message().c_str());
    return 1;
  }
  host::ExpansionBudget budget;
  if (auto failed = copy_entry(from, to, budget)) {
    std::fprintf(stderr, "ditto: %s: %s\n", failed->path.c_str(), failed->error.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

KELVO_STANDIN("ditto", ditto_main);
