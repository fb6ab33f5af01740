// /usr/bin/hdiutil, the two verbs the system uses:
//   hdiutil attach [-nobrowse] [-readonly] [-noverify] [-noautoopen] [-quiet] -mountpoint M IMAGE
//   hdiutil detach M [-force]
//   hdiutil info                    the images attached: path, the process that asked for the
//                                   attach ("process ID", and its start time in clock ticks after
//                                   boot, "process start") and the mount point
// A disk image is an ISO 9660 image (tools/diskimage). Attaching unpacks it at M and takes every
// write permission away, so it behaves like a read-only mount. The attach makes M itself, in M's
// folder held open, never through a link, and unpacks only through the descriptor of the folder it
// made; an M that is already there is used only when it is an empty folder of the user's own (the
// real tool mounts on an empty folder too): another user's folder or a link there (a shared
// "/Volumes" is open to every user) is busy. Detaching removes what the attach made.
//
// Each user's images are recorded in "<host root>/private/var/db/kelvo-standin/hdiutil-<uid>/
// mounts.json" (the folder is the user's and 0700, the record 0600) and changed under a lock on that
// folder, so no other user can read, hold or change it. An attach is recorded before its folder is
// made, with the process that asked for it told by its id and start time, and then with the
// folder's identity: whatever a killed attach leaves is a recorded mount that its owner's next start
// can detach, and a detach removes only the folder it recorded, never one someone else put there.
// Each mount folder also carries its entry as a mark (an extended attribute): a record that cannot
// be read is kept aside as "mounts.json.damaged" and rebuilt from the marks on the user's folders in
// "/Volumes", so a live mount is never taken for none.
#include "diskimage.hpp"
#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "host/owner.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"
#include "standin.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* RECORD = "mounts.json";
constexpr const char* RECORD_NEXT = "mounts.json.new";
constexpr const char* RECORD_DAMAGED = "mounts.json.damaged";
constexpr const char* MARK = "user.kelvo-standin.mount";
constexpr std::uint64_t RECORD_LIMIT = 1 << 20;

int usage() {
  std::fprintf(stderr,
               "Usage: hdiutil attach [-nobrowse] [-readonly] -mountpoint <path> <image>\n"
               "       hdiutil detach <path> [-force]\n"
               "       hdiutil info\n");
  return 1;
}

int failed(const char* verb, const std::string& reason) {
  std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb, reason.c_str());
  return 1;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// A mount point as recorded: absolute, without "." or "..", and without a trailing "/".
std::string mount_key(const std::string& path) {
  std::string key = fs::absolute(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// What an entry of the record holds, of the right types: "created" (whether the attach made the
// folder), "mode" (the folder's mode before), "image", "process" and "started" (the process that
// asked for the attach, by id and start time) and, once the folder is there, "identity" (its
// device and inode).
bool valid_entry(const json& entry) {
  return entry.is_object() && entry.contains("created") && entry["created"].is_boolean() && entry.contains("mode") &&
         entry["mode"].is_number_unsigned() && entry.contains("image") && entry["image"].is_string() &&
         entry.contains("process") && entry["process"].is_number_integer() && entry.contains("started") &&
         entry["started"].is_number_unsigned() && (!entry.contains("identity") || entry["identity"].is_string());
}

// The entry marked on a mount folder, when it carries a valid one.
std::optional<json> read_mark(int folder) {
  char bytes[4096];
  const ssize_t n = ::fgetxattr(folder, MARK, bytes, sizeof bytes);
  if (n <= 0) return std::nullopt;
  json entry = json::parse(std::string_view(bytes, static_cast<std::size_t>(n)), nullptr, false);
  if (!valid_entry(entry)) return std::nullopt;
  entry.erase("identity");
  return entry;
}

// Marks the folder with its entry; a file system without extended attributes keeps no mark.
void write_mark(int folder, json entry) {
  entry.erase("identity");
  const std::string bytes = entry.dump();
  (void)::fsetxattr(folder, MARK, bytes.data(), bytes.size(), 0);
}

// The mounts the marks on the user's folders in "/Volumes" tell.
json mounts_from_marks() {
  json mounts = json::object();
  const host::UniqueFd volumes = host::open_system_folder("/Volumes");
  if (!volumes) return mounts;
  for (const auto& name : host::entry_names(volumes.get()).value_or(std::vector<std::string>{})) {
    const host::UniqueFd folder(::openat(volumes.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto entry = read_mark(folder.get());
    if (!entry) continue;
    (*entry)["identity"] = host::file_identity(folder.get());
    mounts[mount_key(host::system_path("/Volumes") / name)] = std::move(*entry);
  }
  return mounts;
}

// The user's record, held under its lock for as long as this lives.
class Record {
 public:
  // Opens (or makes) the user's record folder, takes its lock and reads the record; a record that
  // cannot be read is set aside and rebuilt from the marks.
  static std::expected<Record, std::string> open() {
    const host::UniqueFd parent = host::make_system_folder("/private/var/db/kelvo-standin");
    if (!parent) return std::unexpected("the mount record could not be opened: " + errno_text(errno));
    const std::string name = "hdiutil-" + std::to_string(::geteuid());
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("the mount record could not be made: " + errno_text(errno));
    Record record;
    record.folder_.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!record.folder_ || ::fstat(record.folder_.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
      return std::unexpected(std::string("the mount record is not this user's"));
    int locked = 0;
    do locked = ::flock(record.folder_.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected("the mount record could not be locked: " + errno_text(errno));
    if (auto mounts = record.read()) {
      record.mounts = std::move(*mounts);
      return record;
    }
    (void)::renameat(record.folder_.get(), RECORD, record.folder_.get(), RECORD_DAMAGED);
    record.mounts = mounts_from_marks();
    if (!record.save()) return std::unexpected(std::string("the mount record could not be repaired"));
    return record;
  }

  // Replaces the record whole: written beside it, then renamed over it.
  bool save() const {
    const host::UniqueFd out(
        ::openat(folder_.get(), RECORD_NEXT, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    std::string_view bytes;
    const std::string text = mounts.dump();
    for (bytes = text; !bytes.empty();) {
      const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::renameat(folder_.get(), RECORD_NEXT, folder_.get(), RECORD) == 0;
  }

  json mounts;

 private:
  Record() = default;

  // The record's mounts; nothing when it cannot be read (an empty one when there is none yet).
  std::optional<json> read() const {
    const host::UniqueFd in(::openat(folder_.get(), RECORD, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno == ENOENT ? std::optional<json>(json::object()) : std::nullopt;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!host::read_pieces(in.get(), RECORD_LIMIT, deadline, [&](std::string_view piece) { text += piece; }))
      return std::nullopt;
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    for (const auto& entry : parsed) {
      if (!valid_entry(entry)) return std::nullopt;
    }
    return parsed;
  }

  host::UniqueFd folder_;
};

// The folder a mount point is in, held: the system's "/Volumes" beneath the host root without a
// link; any other folder by the caller's own path (made with its missing parents when `make`).
host::UniqueFd open_parent(const fs::path& point, bool make) {
  const fs::path parent = point.parent_path();
  if (parent == fs::path(mount_key(host::system_path("/Volumes").string())))
    return make ? host::make_system_folder("/Volumes") : host::open_system_folder("/Volumes");
  std::error_code ec;
  if (make) fs::create_directories(parent, ec);
  return host::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The entry `name` of `parent` opened, when it is an empty folder of this user's own.
host::UniqueFd own_empty_folder(int parent, const std::string& name) {
  host::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  auto names = host::entry_names(folder.get());
  if (!names || !names->empty()) return {};
  return folder;
}

// Gives every folder and file beneath (and including) the held folder `dir` back its owner's write
// permission, or takes every write permission away. Links are left alone; the folders are the
// user's own, which no other user can change, so an entry checked not to be a link stays one.
void set_writable(int dir, bool writable) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  if (writable) (void)::fchmod(dir, mode | S_IWUSR);  // first, so that its entries can be changed
  for (const auto& name : host::entry_names(dir).value_or(std::vector<std::string>{})) {
    struct stat entry{};
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(entry.st_mode)) continue;
    if (S_ISDIR(entry.st_mode)) {
      const host::UniqueFd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner) set_writable(inner.get(), writable);
      continue;
    }
    const mode_t was = entry.st_mode & 07777;
    (void)::fchmodat(dir, name.c_str(), writable ? (was | S_IWUSR) : (was & ~mode_t{0222}), 0);
  }
  if (!writable) (void)::fchmod(dir, mode & ~mode_t{0222});
}

// Removes what an attach put at `name` in `parent`: the folder itself when the attach made it, else
// its entries (and the folder gets its mode and no mark back). Only the folder the entry records is
// touched; an entry without an identity is an attach killed before anything was unpacked, whose
// folder, if it made one, is empty. False when the folder it made could not be removed.
bool clear_mount(int parent, const std::string& name, const json& entry) {
  const host::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return true;  // gone, or no folder there
  const bool created = entry.value("created", true);
  const std::string identity = entry.value("identity", std::string());
  if (identity.empty()) {
    struct stat st{};
    if (created && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid())
      (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // only when empty
    return true;
  }
  if (host::file_identity(folder.get()) != identity) return true;  // someone else's folder now
  set_writable(folder.get(), true);
  for (const auto& inner : host::entry_names(folder.get()).value_or(std::vector<std::string>{}))
    (void)host::remove_tree_at(folder.get(), inner);
  if (created) return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  (void)::fchmod(folder.get(), static_cast<mode_t>(entry.value("mode", 0755u)));
  (void)::fremovexattr(folder.get(), MARK);
  return true;
}

int attach(const std::vector<std::string>& args) {
  std::string point, image;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-nobrowse" || a == "-readonly" || a == "-noverify" || a == "-noautoopen" || a == "-quiet") continue;
    if (a == "-mountpoint" && i + 1 < args.size()) point = args[++i];
    else if (!a.empty() && a.front() != '-' && image.empty()) image = a;
    else return usage();
  }
  if (point.empty() || image.empty()) return usage();

  std::error_code ec;
  if (!fs::exists(image, ec)) return failed("attach", "No such file or directory");
  // The process that asked: this tool's parent, whose start time is read while it is still the
  // parent (a parent that ended meanwhile leaves this tool to another process, which is not it).
  const int requester = ::getppid();
  const auto started = host::start_time(requester);
  if (!started || ::getppid() != requester) return failed("attach", "the process that asked for it has ended");
  const std::string key = mount_key(point);
  const fs::path where(key);
  const std::string name = where.filename().string();
  if (name.empty()) return failed("attach", "Resource busy");
  const host::UniqueFd parent = open_parent(where, true);
  if (!parent) return failed("attach", errno_text(errno));

  json entry = {{"created", true},
                {"mode", 0755u},
                {"image", fs::absolute(image).lexically_normal().string()},
                {"process", requester},
                {"started", *started}};
  host::UniqueFd folder;
  {
    auto record = Record::open();
    if (!record) return failed("attach", record.error());
    if (record->mounts.contains(key)) return failed("attach", "Resource busy");
    struct stat st{};
    const bool existed = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed) {
      folder = own_empty_folder(parent.get(), name);
      if (!folder) return failed("attach", "Resource busy");
      entry["created"] = false;
      entry["mode"] = static_cast<unsigned>(st.st_mode & 07777);
    }
    const auto undo = [&](const std::string& why) {
      (void)clear_mount(parent.get(), name, entry);
      record->mounts.erase(key);
      (void)record->save();
      return failed("attach", why);
    };
    record->mounts[key] = entry;
    if (!record->save()) return failed("attach", "the mount could not be recorded");
    if (!existed) {
      // Made new: an entry that appeared meanwhile (a link above all) is never used.
      if (::mkdirat(parent.get(), name.c_str(), 0755) == 0)
        folder.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) return undo(errno == EEXIST ? std::string("Resource busy") : errno_text(errno));
    }
    write_mark(folder.get(), entry);
    entry["identity"] = host::file_identity(folder.get());
    record->mounts[key] = entry;
    if (!record->save()) return undo("the mount could not be recorded");
  }
  const auto forget = [&] {
    (void)clear_mount(parent.get(), name, entry);
    if (auto record = Record::open()) {
      record->mounts.erase(key);
      (void)record->save();
    }
  };
  // Unpacked as it is read, beneath the folder this attach holds: the image is never held in memory.
  if (auto done = diskimage::extract_image(image, folder.get()); !done) {
    forget();
    return failed("attach", done.error());
  }
  set_writable(folder.get(), false);
  std::printf("/dev/disk9s1\tISO 9660\t%s\n", point.c_str());
  return 0;
}

int detach(const std::vector<std::string>& args) {
  std::string point;
  for (const auto& a : args) {
    if (a == "-force" || a == "-quiet") continue;
    if (a.empty() || a.front() == '-' || !point.empty()) return usage();
    point = a;
  }
  if (point.empty()) return usage();
  auto record = Record::open();
  if (!record) return failed("detach", record.error());
  const std::string key = mount_key(point);
  if (!record->mounts.contains(key)) return failed("detach", "No such file or directory");
  const fs::path where(key);
  // A mount whose folder (or the folder it was in) is gone is forgotten.
  if (const host::UniqueFd parent = open_parent(where, false);
      parent && !clear_mount(parent.get(), where.filename().string(), record->mounts[key]))
    return failed("detach", "Resource busy");
  record->mounts.erase(key);
  (void)record->save();
  std::printf("\"%s\" ejected.\n", where.filename().c_str());
  return 0;
}

int info(const std::vector<std::string>& args) {
  if (!args.empty()) return usage();
  auto record = Record::open();
  if (!record) return failed("info", record.error());
  std::printf("framework       : 671\n");
  for (auto it = record->mounts.begin(); it != record->mounts.end(); ++it) {
    const std::string& point = it.key();
    const json& mount = it.value();
    std::printf("================================================\n");
    std::printf("image-path      : %s\n", mount.value("image", std::string()).c_str());
    std::printf("process ID      : %d\n", mount.value("process", 0));
    std::printf("process start   : %llu\n", static_cast<unsigned long long>(mount.value("started", std::uint64_t{0})));
    std::printf("/dev/disk9s1\tISO 9660\t%s\n", point.c_str());
  }
  return 0;
}

int hdiutil_main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "attach") return attach(rest);
  if (args[0] == "detach") return detach(rest);
  if (args[0] == "info") return info(rest);
  return usage();
}

}  // namespace

KELVO_STANDIN("hdiutil", hdiutil_main);
