/*
 * Keeps work in folders others may change confined to a held folder descriptor. Opens go through
 * openat2 with symbolic links refused and no way out. Folders are created one name at a time, and
 * entries are removed or put in place through renameat2 under hidden sibling names. Each hidden
 * name carries this process's owner token, so stale_hidden_sibling and remove_orphans can use
 * owner_runs to tell leftovers of dead processes from live work. The sweeps list a folder with
 * entry_names and hand each leftover to remove_tree_at. Failures come back as errno in
 * std::expected, or as an invalid UniqueFd with errno set.
 */
#include "host/beneath.hpp"

#include "host/hold.hpp"
#include "host/owner.hpp"
#include "host/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace host {
namespace {

// hidden_sibling_name writes this prefix and stale_hidden_sibling parses it, so the two must agree
// for leftovers to be recognised.
constexpr std::string_view HIDDEN_PREFIX = ".kelvo-tesk-";

// open_how is zero-initialised because openat2 takes the whole structure and every field not set
// here must be zero. A failed call yields a UniqueFd holding -1, with errno from the syscall.
UniqueFd openat2_fd(int base, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, base, path, &how, sizeof how)));
}

// The default argument is read at each call, so a bare failed() captures errno as it is at that
// moment.
std::unexpected<int> failed(int error = errno) { return std::unexpected(error); }

}  // namespace

// A new descriptor for "." is opened because fdopendir takes over the descriptor it is given and
// closedir closes it. The caller's dir, which may be an O_PATH descriptor, stays open and
// untouched.
std::expected<std::vector<std::string>, int> entry_names(int dir) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return failed();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return failed(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. errno is cleared before each call so
  // that, once the loop ends, a nonzero value can only mean a failed read.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // The error is saved before closedir, which may itself change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return failed(error);
  return names;
}

// A relative path resolves from the working directory, and every component, the last one included,
// must not be a symbolic link.
UniqueFd open_folder_without_links(const std::filesystem::path& path) {
  return openat2_fd(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
}

// The view is copied to get a terminating nul. O_CLOEXEC is always added, and RESOLVE_BENEATH
// refuses absolute paths and any ".." that would climb out of folder.
UniqueFd open_beneath(int folder, std::string_view relative, int flags) {
  const std::string path(relative);
  return openat2_fd(folder, path.c_str(), static_cast<std::uint64_t>(flags) | O_CLOEXEC,
                    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

namespace {

// `absolute` without its leading "/", "." for the root itself.
std::string_view below_root(std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  // For example, "/Library/Audio" becomes "Library/Audio", and "/" or "" becomes ".", the root
  // folder itself.
  return absolute.empty() ? std::string_view(".") : absolute;
}

// The configured root path itself is opened with ordinary resolution; links are refused only for
// the names below it.
UniqueFd open_root() { return UniqueFd(::open(host::root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace

UniqueFd open_system_folder(std::string_view absolute) {
  UniqueFd root = open_root();
  if (!root) return root;
  return open_beneath(root.get(), below_root(absolute), O_PATH | O_DIRECTORY);
}

// The starting folder is reopened as an owned descriptor so the loop can replace current step by
// step. On failure, current becomes invalid with errno set, and the loop ends.
UniqueFd make_folders_beneath(int folder, std::string_view relative, unsigned mode) {
  UniqueFd current = open_beneath(folder, ".", O_PATH | O_DIRECTORY);
  while (current && !relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // "a/b/c" yields the name "a" and leaves "b/c". A last name with no slash leaves the view
    // empty, which ends the loop.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Doubled slashes and "." are skipped, so "a//./b" reaches a then b. ".." is not skipped: it
    // goes to open_beneath, which refuses a way out of current.
    if (name.empty() || name == ".") continue;
    // One name at a time, so nothing is made past a link: the link itself is refused first.
    UniqueFd next = open_beneath(current.get(), name, O_PATH | O_DIRECTORY);
    // Only a missing name leads to creation. A link or a file returns an invalid next, with ELOOP
    // or ENOTDIR left in errno.
    if (!next && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the folder after the open failed.
      // The reopen below then checks that what exists is a folder and not a link.
      if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return UniqueFd();
      next = open_beneath(current.get(), name, O_PATH | O_DIRECTORY);
    }
    const int error = errno;
    current = std::move(next);
    // The move closes the previous descriptor, and that close may change errno, so the saved value
    // is put back for the caller.
    errno = error;  // the failure's, not the close's
  }
  return current;
}

// Missing folders are made with the default mode 0755.
UniqueFd make_system_folder(std::string_view absolute) {
  UniqueFd root = open_root();
  if (!root) return root;
  return make_folders_beneath(root.get(), below_root(absolute));
}

// For example, device 16777220 and inode 42 give "16777220:42". Equal strings from two descriptors
// mean both reached the same file.
std::string file_identity(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string hidden_sibling_name(std::string_view base) {
  unsigned char random[6] = {};
  // A short or failed read leaves the six bytes to the fallback instead of returning an error, so
  // a name is always produced.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only uniqueness matters here; the time and address serve when the kernel has no bytes to give.
    const auto fallback = static_cast<unsigned long>(::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&random);
    // The low six bytes of the time XOR'd with a stack address fill the buffer, least significant
    // byte first.
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(fallback >> (8 * i));
  }
  std::string name(HIDDEN_PREFIX);
  // The owner token here is what owner_in_name later parses back, so the sweeps can judge whether
  // this process still runs.
  name += owner_token();
  name += '-';
  name += base;
  name += '-';
  for (unsigned char b : random) {
    // High nibble first, so six bytes become twelve lowercase hex digits; the byte 0x3c, for
    // example, gives "3c".
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name;
}

// An id of zero or below is never reported as gone.
bool process_gone(int pid) { return pid > 0 && !owner_runs({pid, 0}); }

// A name that does not begin with prefix, or whose owner cannot be parsed, is never gone, so
// unrelated entries are left alone.
bool owner_gone(std::string_view name, std::string_view prefix) {
  const auto owner = owner_in_name(name, prefix);
  return owner && !owner_runs(*owner);
}

bool stale_hidden_sibling(std::string_view name) {
  const auto owner = owner_in_name(name, HIDDEN_PREFIX);
  if (!owner) return false;
  const ProcessOwner self = this_process();
  // This process's own pid with a matching or unrecorded start time counts as stale at once. The
  // same pid with a different start time belonged to another process, which is judged by
  // owner_runs below.
  if (owner->pid == self.pid && (owner->started == 0 || owner->started == self.started)) return true;
  return !owner_runs(*owner);
}

// A folder that cannot be listed is left alone, and each failed removal is skipped so the rest
// still go.
void remove_orphans(int folder, std::string_view prefix) {
  auto names = entry_names(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (owner_gone(name, prefix)) (void)remove_tree_at(folder, name);
  }
}

void sweep_hidden_siblings(int folder) {
  auto names = entry_names(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (stale_hidden_sibling(name)) (void)remove_tree_at(folder, name);
  }
}

// A folder that cannot be opened, whether missing or reached through a link, gives an invalid
// descriptor and is skipped.
void sweep_install_folders() {
  for (const auto folder : INSTALL_FOLDERS) {
    if (const UniqueFd fd = open_system_folder(folder)) sweep_hidden_siblings(fd.get());
  }
}

std::expected<void, int> remove_tree_at(int folder, const std::string& name) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW examines a link itself, so a link to a folder is unlinked below as a plain
  // entry and never descended into.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
  if (!S_ISDIR(st.st_mode)) {
    before_removal();
    if (::unlinkat(folder, name.c_str(), 0) != 0) return failed();
    return {};
  }
  // O_NOFOLLOW makes the open fail if the folder has been swapped for a link since fstatat.
  // Recursing through this descriptor, never a path, keeps the walk inside it.
  UniqueFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed();
  auto names = entry_names(dir.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& inner : *names) {
    // The first failing child stops the walk. What was already removed stays removed, and the rest
    // is left for a later sweep.
    if (auto removed = remove_tree_at(dir.get(), inner); !removed) return removed;
  }
  before_removal();
  // The folder is removed only after all its entries are gone; otherwise AT_REMOVEDIR would fail.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return failed();
  return {};
}

std::expected<void, int> remove_whole(int folder, const std::string& name) {
  const std::string aside = hidden_sibling_name(name);
  // RENAME_NOREPLACE never overwrites an existing entry with the hidden name, and a missing name
  // fails here with ENOENT.
  if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) return failed();
  return remove_tree_at(folder, aside);
}

std::expected<void, int> place_whole(int folder, const std::string& staged, const std::string& name) {
  return place_whole(folder, staged, folder, name);
}

std::expected<void, int> place_whole(int from, const std::string& staged, int folder, const std::string& name) {
  // RENAME_EXCHANGE swaps both entries in one step, so name never stops existing; the old entry
  // ends up under the staged name in from.
  if (::renameat2(from, staged.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    // The old entry now has the staged name; one that cannot be removed now goes with the next sweep.
    (void)remove_tree_at(from, staged);
    return {};
  }
  // ENOENT here means there is nothing to exchange with. A plain rename follows, and
  // RENAME_NOREPLACE makes it fail if an entry appeared at name in the meantime.
  if (errno == ENOENT) {
    if (::renameat2(from, staged.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) return failed();
    return {};
  }
  // Only EINVAL and ENOSYS, which signal that exchange is unsupported, lead to the fallback below;
  // any other error is returned.
  if (errno != EINVAL && errno != ENOSYS) return failed();
  // A file system that cannot exchange: the old entry is set aside first and comes back when the new
  // one cannot take its place.
  const std::string aside = hidden_sibling_name(name);
  if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) return failed();
  if (::renameat2(from, staged.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    (void)::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return failed(error);
  }
  (void)remove_tree_at(folder, aside);
  return {};
}

}  // namespace host
