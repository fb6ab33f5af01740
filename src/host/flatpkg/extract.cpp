// Extraction of archive members beneath a held folder. Root runs this in folders another user may
// write (the plug-in folders), so nothing here goes by a path from outside the held folder: folders
// are opened one name at a time beneath it, files are created exclusively without following a link,
// and modes are set on the open file.
#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "host/flatpkg/internal.hpp"
#include "host/hold.hpp"
#include "host/limits.hpp"
#include "host/unique_fd.hpp"

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace host::flatpkg {
namespace {

std::unexpected<std::string> failure(const std::string& path, int error) {
  if (error == ELOOP) return std::unexpected(path + ": path through a symbolic link");
  return std::unexpected(path + ": " + std::generic_category().message(error));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder `into` made with its missing parents (by the caller's own path) and opened.
std::expected<UniqueFd, std::string> made_folder(const fs::path& into) {
  std::error_code ec;
  fs::create_directories(into, ec);
  if (ec) return std::unexpected(into.string() + ": " + ec.message());
  UniqueFd folder(::open(into.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(into.string() + ": " + std::generic_category().message(errno));
  return folder;
}

// A member's folder and name within it: "a/b/c" is "a/b" and "c".
std::pair<std::string_view, std::string> split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), std::string(path)};
  return {path.substr(0, slash), std::string(path.substr(slash + 1))};
}

// Writes one file member as `name` in the held folder `folder`, its bytes counted against `budget`.
std::expected<void, std::string> write_file(int folder, const std::string& name, const StreamedMember& streamed,
                                            ExpansionBudget& budget) {
  const Member& m = *streamed.member;
  // What an earlier member left at this name is replaced; a folder there stays and fails below.
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return failure(m.path, errno);
  UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failure(m.path, errno);
  bool over_budget = false;
  int write_error = 0;
  auto write = [&](std::string_view piece) {
    if (!budget.admit_bytes(piece.size())) {
      over_budget = true;
      return false;
    }
    host::before_write(piece.size());
    if (write_all(out.get(), piece)) return true;
    write_error = errno;
    return false;
  };
  if (streamed.bytes) {
    auto copied = streamed.bytes(write);
    if (over_budget) return std::unexpected(std::string(EXPANSION_TOO_LARGE));
    if (write_error != 0) return failure(m.path, write_error);
    if (!copied) return std::unexpected(copied.error());
  } else if (!write(m.data)) {
    if (over_budget) return std::unexpected(std::string(EXPANSION_TOO_LARGE));
    return failure(m.path, write_error);
  }
  if (::fchmod(out.get(), static_cast<mode_t>(safe_mode(m.mode))) != 0) return failure(m.path, errno);
  if (::close(out.release()) != 0) return failure(m.path, errno);
  return {};
}

}  // namespace

std::expected<void, std::string> extract(const std::vector<Member>& members, const fs::path& into) {
  auto folder = made_folder(into);
  if (!folder) return std::unexpected(folder.error());
  std::size_t next = 0;
  return extract(
      [&]() -> std::expected<std::optional<StreamedMember>, std::string> {
        if (next == members.size()) return std::nullopt;
        return StreamedMember{&members[next++], {}};
      },
      folder->get());
}

std::expected<void, std::string> extract(const MemberStream& next, int into) {
  // Compression lets a small archive stand for far more: the expansion stops at its bounds, counted
  // as it is written.
  ExpansionBudget budget;
  // The folder of the last member, still open: members mostly come folder by folder.
  std::string parent_path;
  UniqueFd parent;
  for (;;) {
    auto streamed = next();
    if (!streamed) return std::unexpected(streamed.error());
    if (!*streamed) break;
    if (!budget.admit_entry()) return std::unexpected(std::string(EXPANSION_TOO_LARGE));
    const Member& m = *(*streamed)->member;
    const auto [folder_path, name] = split(m.path);
    if (!parent || folder_path != parent_path) {
      parent = make_folders_beneath(into, folder_path);
      if (!parent) return failure(m.path, errno);
      parent_path = folder_path;
    }
    switch (m.kind) {
      case Member::Kind::Directory:
        if (!make_folders_beneath(parent.get(), name)) return failure(m.path, errno);
        break;
      case Member::Kind::Symlink:
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return failure(m.path, errno);
        if (::symlinkat(m.data.c_str(), parent.get(), name.c_str()) != 0) return failure(m.path, errno);
        break;
      case Member::Kind::File:
        if (auto written = write_file(parent.get(), name, **streamed, budget); !written) return written;
        break;
    }
  }
  return {};
}

namespace internal {

std::expected<void, std::string> extract_archive(archive* a, int into) {
  Member current;
  std::set<std::string> written;  // the regular files written so far, which hard links may share
  auto next = [&]() -> std::expected<std::optional<StreamedMember>, std::string> {
    auto entry = next_entry(a);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    current = std::move((*entry)->member);
    ByteSource bytes;
    if (const auto& shares = (*entry)->shares) {
      // The data the entry shares is that of a file this extraction has already written.
      if (!written.contains(*shares)) return std::unexpected("archive member links to nothing: " + current.path);
      bytes = [into, source = *shares](const ByteSink& sink) -> std::expected<void, std::string> {
        UniqueFd in = open_beneath(into, source, O_RDONLY | O_NOCTTY);
        if (!in) return failure(source, errno);
        bool ok = true;
        auto copied = read_pieces(in.get(), UINT64_MAX, std::chrono::steady_clock::time_point::max(),
                                  [&](std::string_view piece) { ok = ok && sink(piece); });
        if (!copied || !ok) return std::unexpected("cannot copy " + source);
        return {};
      };
    } else if (current.kind == Member::Kind::File) {
      bytes = [&](const ByteSink& sink) -> std::expected<void, std::string> {
        for (;;) {
          const void* block = nullptr;
          size_t size = 0;
          la_int64_t offset = 0;
          const int got = archive_read_data_block(a, &block, &size, &offset);
          if (got == ARCHIVE_EOF) return {};
          if (got != ARCHIVE_OK && got != ARCHIVE_WARN) return std::unexpected(archive_error(a, "unreadable member"));
          if (!sink(std::string_view(static_cast<const char*>(block), size)))
            return std::unexpected("cannot write " + current.path);
        }
      };
    }
    written.erase(current.path);
    if (current.kind == Member::Kind::File) written.insert(current.path);
    return StreamedMember{&current, std::move(bytes)};
  };
  return extract(next, into);
}

}  // namespace internal

std::expected<void, std::string> extract_image_file(int fd, const fs::path& into) {
  auto folder = made_folder(into);
  if (!folder) return std::unexpected(folder.error());
  return extract_image_file(fd, folder->get());
}

std::expected<void, std::string> extract_image_file(int fd, int into) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_iso9660(a.get());
  if (archive_read_open_fd(a.get(), fd, 1 << 17) != ARCHIVE_OK)
    return std::unexpected(internal::archive_error(a.get(), "unreadable archive"));
  return internal::extract_archive(a.get(), into);
}

}  // namespace host::flatpkg
