// The code signature of a running process, judged through its pidfd: the program it runs, every
// executable mapping it has (each from a file its signature or the system vouches for), and no
// tracer.
#include "host/codesign/codesign.hpp"

#include "host/codesign/internal.hpp"
#include "host/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace host::codesign {

using namespace detail;

// ---- a running process ----

namespace {

// The value of "<key>:" in a /proc status-like text; empty when absent.
std::string proc_field(std::string_view text, std::string_view key) {
  std::string value;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return true;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    value = line;
    return false;
  });
  return value;
}

std::expected<std::string, std::string> read_proc(int dir, const std::string& name, Clock::time_point deadline,
                                                  std::uint64_t cap = max_small_file_size) {
  // /proc files report no size; the cap applies to what is read.
  auto file = open_regular(dir, name, cap);
  if (!file) return std::unexpected(file.error());
  return read_small(file->fd.get(), deadline, cap);
}

// The process a pidfd refers to, in this process's pid namespace.
std::expected<pid_t, std::string> pidfd_pid(int pidfd, Clock::time_point deadline) {
  auto info = read_proc(AT_FDCWD, "/proc/self/fdinfo/" + std::to_string(pidfd), deadline);
  if (!info) return std::unexpected("not a process descriptor");
  const std::string text = proc_field(*info, "Pid");
  if (text.empty()) return std::unexpected("not a process descriptor");
  long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid == 0) return std::unexpected("the process is in another pid namespace");
  if (pid < 0) return std::unexpected("the process has ended");
  return static_cast<pid_t>(pid);
}

bool pidfd_alive(int pidfd) {
  // A pidfd becomes readable once its process has exited.
  pollfd p{pidfd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// No thread of the process is traced: a tracer of any one thread can write the memory all of them run.
std::expected<void, std::string> not_traced(int proc, Clock::time_point deadline) {
  UniqueFd tasks(::openat(proc, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return std::unexpected("the process has ended");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(tasks.get()), ::closedir);
  if (!dir) return std::unexpected("the process has ended");
  const int dir_fd = tasks.release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    auto status = read_proc(dir_fd, std::string(entry->d_name) + "/status", deadline);
    if (!status) {
      if (::faccessat(dir_fd, entry->d_name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;  // the thread has ended
      return std::unexpected("the process's threads are unreadable");
    }
    if (proc_field(*status, "TracerPid") != "0") return std::unexpected("the process is traced");
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folders the system's shared libraries (and the modules its libraries load) live in.
constexpr std::string_view system_library_folders[] = {"/usr/lib/", "/usr/lib64/", "/lib/", "/lib64/"};

// Whether `path` names, component by component and through no symbolic link, a file in the system's
// library folders that is `mapped`, with every folder on the way and the file itself owned by the
// superuser and writable by no one else: no one but the superuser can have put code there.
bool trusted_system_library(const std::string& path, const struct stat& mapped) {
  if (std::none_of(std::begin(system_library_folders), std::end(system_library_folders),
                   [&](std::string_view folder) { return path.starts_with(folder); }))
    return false;
  auto trusted = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0 || !trusted(st)) return false;
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return false;
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (slash == std::string_view::npos) {
      return next && ::fstat(next.get(), &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && same_file(st, mapped);
    }
    if (next && (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode))) return false;
    current = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

// The kernel's special mappings: the shared objects it maps into every process, and the slots it
// steps probed instructions in. A process can neither write them nor give its own memory their names
// (a named anonymous mapping shows as "[anon:...]").
bool kernel_code(std::string_view path) { return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]"; }

// Whether every page of a file's executable mapping [start, end) that is in memory is the file's own
// page. Code written into the process after it was loaded (through ptrace or /proc/<pid>/mem, before
// the process made itself non-dumpable) lives in private copies of those pages, which
// /proc/<pid>/pagemap shows as anonymous.
std::expected<void, std::string> code_unchanged(int pagemap, std::uint64_t start, std::uint64_t end,
                                                Clock::time_point deadline) {
  constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, file_page = 1ull << 61;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(4096);
  for (std::uint64_t address = start; address < end;) {
    if (Clock::now() > deadline) return std::unexpected("the check took too long");
    const std::uint64_t count = std::min<std::uint64_t>((end - address) / page, entries.size());
    if (count == 0) break;
    ssize_t n = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                        static_cast<off_t>(address / page * sizeof(std::uint64_t)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("the process's memory is unreadable");
    const auto read = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
    for (std::uint64_t i = 0; i < read; ++i)
      if ((entries[i] & (present | swapped)) != 0 && (entries[i] & file_page) == 0)
        return std::unexpected("the process's code has been changed in memory");
    address += read * page;
  }
  return {};
}

// One line of /proc/<pid>/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::uint64_t start = 0, end = 0;
  bool executable = false;
  std::string path;
};

std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m;
  auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t end = line.find(' ');
    std::string_view value = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return value;
  };
  const std::string range(field());
  std::string_view perms = field();
  const std::size_t dash = range.find('-');
  if (dash == std::string::npos || perms.size() < 4) return std::nullopt;
  char* stop = nullptr;
  m.start = std::strtoull(range.c_str(), &stop, 16);
  if (stop != range.c_str() + dash) return std::nullopt;
  m.end = std::strtoull(range.c_str() + dash + 1, &stop, 16);
  if (*stop != '\0' || m.end < m.start) return std::nullopt;
  m.executable = perms[2] == 'x';
  field();  // offset
  field();  // device
  field();  // inode
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  m.path = std::string(line);
  return m;
}

// Judges every executable mapping of the process: the program itself, nested code its signature seals
// (its content digested through the mapping, so what is judged is what is mapped), or a trusted system
// library.
std::expected<void, std::string> judge_mappings(int proc, const struct stat& program, const fs::path& location,
                                                const JudgedCode& judged, Clock::time_point deadline) {
  auto maps = read_proc(proc, "maps", deadline, max_maps_size);
  if (!maps) return std::unexpected("the process's memory is unreadable: " + maps.error());
  const std::string root = code_root(location).string() + "/";
  UniqueFd pagemap(::openat(proc, "pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap) return std::unexpected("the process's memory is unreadable");
  std::map<std::pair<dev_t, ino_t>, bool> judged_files;
  bool program_mapped = false;
  std::vector<Mapping> code;
  for_each_line(*maps, [&](std::string_view line) {
    if (auto mapping = parse_mapping(line); mapping && mapping->executable) code.push_back(std::move(*mapping));
    return true;
  });
  for (const auto& mapping : code) {
    const std::string& path = mapping.path;
    // The kernel's own code, which no process can write.
    if (kernel_code(path)) continue;
    // Memory no file backs holds code written after the process started, which no signature
    // covers, whoever wrote it: a library that ran before the program's own code can have moved
    // itself there, then made its file's pages non-executable and left no trace of them here.
    if (path.empty() || path.front() == '[') return std::unexpected("the process runs code that no file holds");
    // Shared memory ("/dev/zero (deleted)", "/memfd:... (deleted)", System V segments) can be
    // written by other processes; a deleted file is no longer what any signature or folder names.
    if (path.front() != '/' || path.ends_with(" (deleted)"))
      return std::unexpected("the process runs code from " + path);
    // map_files names a range without the leading zeros maps pads it with.
    char range[64];
    std::snprintf(range, sizeof range, "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    auto file = open_regular(proc, range, max_code_size, true);
    if (!file) return std::unexpected("the process runs unreadable code: " + path);
    if (mapping.end - mapping.start > max_code_size) return std::unexpected("the process runs code from " + path);
    if (auto unchanged = code_unchanged(pagemap.get(), mapping.start, mapping.end, deadline); !unchanged)
      return std::unexpected(unchanged.error());
    if (same_file(file->status, program)) {
      program_mapped = true;
      continue;
    }
    const auto id = std::make_pair(file->status.st_dev, file->status.st_ino);
    if (auto seen = judged_files.find(id); seen != judged_files.end()) {
      if (!seen->second) return std::unexpected("the process runs code from " + path);
      continue;
    }
    bool sound = false;
    if (path.starts_with(root)) {
      auto sealed = judged.content.sealed.find(std::string_view(path).substr(root.size()));
      if (sealed != judged.content.sealed.end()) {
        auto digest = digest_fd(file->fd.get(), deadline);
        if (!digest) return std::unexpected(path + ": " + digest.error());
        sound = *digest == sealed->second;
      }
    } else {
      sound = trusted_system_library(path, file->status);
    }
    judged_files.emplace(id, sound);
    if (!sound) return std::unexpected("the process runs code from " + path);
  }
  // The mappings read are those of the program judged (not of one it has run since).
  if (!program_mapped) return std::unexpected("the process's program has changed");
  return {};
}

}  // namespace

std::expected<SigningInformation, std::string> process_signing_information(int pidfd, Clock::time_point deadline) {
  auto pid = pidfd_pid(pidfd, deadline);
  if (!pid) return std::unexpected(pid.error());
  UniqueFd proc(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::unexpected("the process has ended");
  // Still alive once its /proc folder is open: the folder is that process's, its number not reused.
  if (!pidfd_alive(pidfd)) return std::unexpected("the process has ended");
  // Its files belong to the superuser when the process runs as the superuser or has made itself
  // non-dumpable; any other process's memory can be written by every process of its user.
  struct stat files {};
  if (::fstatat(proc.get(), "status", &files, AT_SYMLINK_NOFOLLOW) != 0 || files.st_uid != 0)
    return std::unexpected("the process has not made itself non-dumpable");
  if (auto traced = not_traced(proc.get(), deadline); !traced) return std::unexpected(traced.error());

  // The program is judged through the kernel's own link to the file it runs; the link's text only
  // locates the signature, and must still name that very file.
  auto program = open_regular(proc.get(), "exe", max_code_size, true);
  if (!program) return std::unexpected("the process's program is unreadable: " + program.error());
  char text[PATH_MAX];
  ssize_t length = ::readlinkat(proc.get(), "exe", text, sizeof text - 1);
  if (length <= 0) return std::unexpected("the process's program is unreadable");
  const fs::path location(std::string(text, static_cast<std::size_t>(length)));
  struct stat named {};
  if (::lstat(location.c_str(), &named) != 0 || !same_file(named, program->status))
    return std::unexpected("the process's program is no longer where it was started from");
  auto judged = judge_program(program->fd.get(), location, deadline);
  if (!judged) return std::unexpected(judged.error());
  if (auto mapped = judge_mappings(proc.get(), program->status, location, *judged, deadline); !mapped)
    return std::unexpected(mapped.error());

  if (auto traced = not_traced(proc.get(), deadline); !traced) return std::unexpected(traced.error());
  if (!pidfd_alive(pidfd)) return std::unexpected("the process has ended");
  if (Clock::now() > deadline) return std::unexpected("the check took too long");
  return judged->info;
}

}  // namespace host::codesign
