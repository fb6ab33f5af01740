#include "catalog/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace paths {

namespace {

constexpr const char* HOME_UNAVAILABLE = "The home directory is unavailable.";

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string at_path(int error, const std::filesystem::path& p) {
  return os_error(error) + " at path \"" + p.string() + "\"";
}

std::expected<std::filesystem::path, std::string> app_dir() {
  auto root = data_root();
  if (!root) return root;
  return *root / "Tesk";
}

// Creates `dir` and every missing ancestor with mode 0777 (less the mask); existing folders are fine.
std::expected<void, int> create_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(alphabet[pick(engine)]);
  return s;
}

// A temporary file is named ".tmp" and six random letters or digits; the name of the target it is
// written for is kept in an extended attribute of the file, so that a later write of the same target
// recognises what a killed writer left behind (and never touches the temporaries of another file in
// the same folder). Where the file system keeps no extended attributes, nothing is tied and nothing
// is cleaned.
constexpr const char* TEMPORARY_PREFIX = ".tmp";
constexpr const char* TARGET_ATTRIBUTE = "user.kelvo-tesk.target";

bool is_temporary_name(std::string_view name) {
  const std::string_view prefix = TEMPORARY_PREFIX;
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void tie_to_target(int fd, const std::string& target_name) {
  ::fsetxattr(fd, TARGET_ATTRIBUTE, target_name.data(), target_name.size(), 0);
}

bool tied_to(int fd, const std::string& target_name) {
  std::vector<char> value(target_name.size() + 1);
  const ssize_t n = ::fgetxattr(fd, TARGET_ATTRIBUTE, value.data(), value.size());
  return n >= 0 && static_cast<std::size_t>(n) == target_name.size() &&
         std::string_view(value.data(), static_cast<std::size_t>(n)) == target_name;
}

// A writer holds an exclusive lock on its temporary file from creation until it is closed; the
// system drops the lock when the writer dies. A temporary file of this target whose lock can be
// taken therefore belongs to no live writer and is removed, unless its name meanwhile names another
// file.
void remove_stale_temporaries(const std::filesystem::path& parent, const std::string& target_name) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && tied_to(fd, target_name) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Takes the writer's lock on its fresh temporary file. False when a cleaner removed the file in the
// moment between its creation and the lock (the caller then starts again with a fresh name).
bool hold_temporary(int fd, const std::filesystem::path& temp) {
  int rc = 0;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return true;  // no locks on this file system: cleaners cannot take one either
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// Flushes to stable storage, including the drive's own cache where the system offers that.
int full_sync(int fd) {
  int rc = 0;
#ifdef F_FULLFSYNC
  do rc = ::fcntl(fd, F_FULLFSYNC);
  while (rc != 0 && errno == EINTR);
#else
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
#endif
  return rc == 0 ? 0 : errno;
}

// Flushes the folder itself, so that the name a rename gave survives a power loss. File systems
// that cannot flush a folder say so (EINVAL, ENOTSUP) and are left as they are; a folder that cannot
// be opened for reading cannot be flushed by this process at all.
int sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int error = full_sync(fd);
  ::close(fd);
  return error == EINVAL || error == ENOTSUP ? 0 : error;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported > 0 ? static_cast<std::size_t>(reported) : 512);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || *result->pw_dir == '\0')
    return std::unexpected(HOME_UNAVAILABLE);
  return std::filesystem::path(result->pw_dir);
}

std::expected<std::filesystem::path, std::string> data_root() {
  auto home = home_dir();
  if (!home) return home;
  return *home / "Library" / "Application Support" / "Kelvo Audio";
}

std::expected<std::filesystem::path, std::string> settings_file() {
  auto dir = app_dir();
  if (!dir) return dir;
  return *dir / "settings.v2.json";
}

std::expected<std::filesystem::path, std::string> catalog_cache_file() {
  auto dir = app_dir();
  if (!dir) return dir;
  return *dir / "catalog-cache.json";
}

std::expected<std::filesystem::path, std::string> downloads_dir() {
  auto dir = app_dir();
  if (!dir) return dir;
  return *dir / "Downloads";
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  // 1. The parent folder; a bare file name lives in the working folder.
  if (path.empty() || !path.has_filename() || path == path.root_path())
    return std::unexpected("The destination directory is invalid.");
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";

  // 2. Folders on the way.
  if (auto made = create_dirs(parent); !made)
    return std::unexpected("Could not create " + parent.string() + ": " + os_error(made.error()));

  // What earlier writes of this target left behind when they were killed.
  const std::string target_name = path.filename().string();
  remove_stale_temporaries(parent, target_name);

  // 3. A fresh temporary file beside the target, tied to it and locked for as long as this write
  // runs. Where the file system offers unnamed files, the file gets its tie and its lock before it
  // gets its name, so a writer killed at any moment leaves nothing a later write cannot recognise.
  constexpr int attempts = 100;
  int fd = -1;
  std::filesystem::path temp;
  int unnamed = ::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    tie_to_target(unnamed, target_name);
    ::flock(unnamed, LOCK_EX);
  }
  for (int i = 0; i < attempts && fd < 0; ++i) {
    temp = parent / (TEMPORARY_PREFIX + random_suffix());
    if (unnamed >= 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fd = std::exchange(unnamed, -1);
        break;
      }
      if (errno == EEXIST) continue;
      ::close(std::exchange(unnamed, -1));  // no way to name it here: create a named file instead
    }
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return std::unexpected("Could not create a temporary file: " + at_path(errno, temp));
    if (fd >= 0) tie_to_target(fd, target_name);
    if (fd >= 0 && !hold_temporary(fd, temp)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (unnamed >= 0) ::close(unnamed);
  if (fd < 0) return std::unexpected("Could not create a temporary file: " + at_path(EEXIST, parent));

  // On any later failure: form the message, remove the temporary file, then close it.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    ::close(fd);
    return std::unexpected(std::move(message));
  };

  // 4. Every byte, through partial and interrupted writes.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Could not write " + path.string() + ": " + at_path(errno, temp));
    if (n == 0)
      return fail("Could not write " + path.string() + ": failed to write whole buffer at path \"" + temp.string() +
                  "\"");
    done += static_cast<std::size_t>(n);
  }

  // 5. To stable storage.
  if (int error = full_sync(fd); error != 0) return fail("Could not write " + path.string() + ": " + os_error(error));

  // 6. Into place in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail("Could not replace " + path.string() + ": " + os_error(errno));

  // The folder's new entry to stable storage as well. The target holds the new content already,
  // so a failure here changes nothing a caller could act on: the write is reported as done (a
  // settings save must not say "not saved" of saved settings), and the failure only noted.
  if (const int folder_error = sync_folder(parent); folder_error != 0)
    std::fprintf(stderr, "Kelvo Tesk: %s was replaced, but its folder could not be flushed: %s\n", path.c_str(),
                 os_error(folder_error).c_str());

  // 7. Closing also drops the writer's lock.
  ::close(fd);
  return {};
}

}  // namespace paths
