// /usr/bin/hdiutil, the two verbs the system uses:
//   hdiutil attach [-nobrowse] [-readonly] [-noverify] [-noautoopen] [-quiet] -mountpoint M IMAGE
//   hdiutil detach M [-force]
//   hdiutil info                    the images attached: path, the process that asked for the
//                                   attach ("process ID", and its start time in clock ticks after
//                                   boot, "process start") and the mount point
// A disk image is an ISO 9660 image (tools/diskimage). Attaching unpacks it at M and takes every
// write permission away, so it behaves like a read-only mount; M may be missing (it is created) or
// an empty folder. Detaching removes what the attach made. The images attached are recorded in
// "<host root>/private/var/db/kelvo-standin/hdiutil-mounts.json", so that detach never removes a
// folder that is not a mounted image. An attach is recorded before anything is unpacked, with the
// process that asked for it told by its id and start time: whatever a killed attach leaves at M is
// a recorded mount that its owner's next start can detach. A failed attach removes what it made.
// The record is changed under a lock, so that attaches of several processes never lose one.
#include "diskimage.hpp"
#include "host/owner.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"
#include "standin.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

// A mount point as recorded: absolute and without "." or "..".
std::string mount_key(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

fs::path mounts_file() { return host::system_path("/private/var/db/kelvo-standin/hdiutil-mounts.json"); }

// Holds the record's lock while it lives: one reader and writer of the record at a time.
class RecordLock {
 public:
  RecordLock() {
    std::error_code ec;
    fs::create_directories(mounts_file().parent_path(), ec);
    fd_.reset(::open((mounts_file().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  host::UniqueFd fd_;
};

// Mount point -> {"created": whether attach made the folder, "mode": the folder's mode before,
// "image": the image's path, "process" and "started": the process that asked for the attach, by id
// and start time}.
nlohmann::json read_mounts() {
  std::ifstream in(mounts_file());
  auto mounts = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json::object();
  return mounts.is_object() ? mounts : nlohmann::json::object();
}

bool write_mounts(const nlohmann::json& mounts) {
  std::error_code ec;
  fs::create_directories(mounts_file().parent_path(), ec);
  const fs::path next = mounts_file().string() + ".new";
  {
    std::ofstream out(next, std::ios::trunc);
    out << mounts.dump();
    if (!out.flush()) return false;
  }
  fs::rename(next, mounts_file(), ec);
  return !ec;
}

// Gives every folder below (and including) `top` back its owner's write permission, or takes
// every write permission away from everything there.
void set_writable(const fs::path& top, bool writable) {
  std::error_code ec;
  auto apply = [&](const fs::path& p) {
    auto status = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(status)) return;
    if (writable) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
    else fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove, ec);
  };
  if (writable) apply(top);  // first, so that its entries can be changed and listed
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    apply(it->path());
  }
  if (!writable) apply(top);
}

// Removes what an attach put at `point`: the folder itself when the attach made it, else its entries.
void clear(const fs::path& point, bool created) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(point, ec))) return;
  set_writable(point, true);
  if (created) {
    fs::remove_all(point, ec);
    return;
  }
  for (const auto& entry : fs::directory_iterator(point, ec)) fs::remove_all(entry.path(), ec);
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
  const auto status = fs::symlink_status(point, ec);
  const bool existed = fs::exists(status);
  if (existed && (!fs::is_directory(status) || !fs::is_empty(point, ec) || ec))
    return failed("attach", "Resource busy");
  if (!fs::exists(image, ec)) return failed("attach", "No such file or directory");

  const auto mode = existed ? static_cast<unsigned>(status.permissions()) : 0755u;
  // The process that asked: this tool's parent, whose start time is read while it is still the
  // parent (a parent that ended meanwhile leaves this tool to another process, which is not it).
  const int parent = ::getppid();
  const auto started = host::start_time(parent);
  if (!started || ::getppid() != parent) return failed("attach", "the process that asked for it has ended");
  const std::string key = mount_key(point);
  {
    RecordLock lock;
    auto mounts = read_mounts();
    if (mounts.contains(key)) return failed("attach", "Resource busy");
    mounts[key] = {{"created", !existed},
                   {"mode", mode},
                   {"image", fs::absolute(image).lexically_normal().string()},
                   {"process", parent},
                   {"started", *started}};
    if (!write_mounts(mounts)) return failed("attach", "the mount could not be recorded");
  }
  const auto forget = [&] {
    clear(point, !existed);
    RecordLock lock;
    auto mounts = read_mounts();
    mounts.erase(key);
    write_mounts(mounts);
  };
  if (!existed) fs::create_directories(point, ec);
  if (ec) {
    const std::string why = ec.message();
    forget();
    return failed("attach", why);
  }
  // Unpacked as it is read: the image is never held in memory.
  if (auto done = diskimage::extract_image(image, point); !done) {
    forget();
    return failed("attach", done.error());
  }
  set_writable(point, false);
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
  RecordLock lock;
  auto mounts = read_mounts();
  const std::string key = mount_key(point);
  if (!mounts.contains(key)) return failed("detach", "No such file or directory");
  const bool created = mounts[key].value("created", true);
  clear(point, created);
  std::error_code ec;
  if (created && fs::exists(fs::symlink_status(point, ec))) return failed("detach", "Resource busy");
  if (!created) fs::permissions(point, static_cast<fs::perms>(mounts[key].value("mode", 0755u)), ec);
  mounts.erase(key);
  write_mounts(mounts);
  std::printf("\"%s\" ejected.\n", fs::path(key).filename().c_str());
  return 0;
}

int info(const std::vector<std::string>& args) {
  if (!args.empty()) return usage();
  std::printf("framework       : 671\n");
  RecordLock lock;
  const nlohmann::json mounts = read_mounts();
  for (auto it = mounts.begin(); it != mounts.end(); ++it) {
    const std::string& point = it.key();
    const nlohmann::json& mount = it.value();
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
