#include "catalog/paths.hpp"

#include "temp_home.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace fs = std::filesystem;

// Watches the writer's calls of fsync: when the watched folder is flushed, notes what its target
// file holds at that moment. Every call goes on to the system's fsync, except a flush of the
// watched folder while `folder_error` is set, which fails with that error instead.
namespace sync_probe {
namespace {
std::mutex mutex;
bool watching = false;
ino_t folder_inode = 0;
fs::path target;
std::vector<std::string> seen;
int folder_error = 0;
}  // namespace

void start(ino_t folder, const fs::path& file, int fail_with = 0) {
  std::lock_guard lock(mutex);
  watching = true;
  folder_inode = folder;
  target = file;
  seen.clear();
  folder_error = fail_with;
}

std::vector<std::string> stop() {
  std::lock_guard lock(mutex);
  watching = false;
  return seen;
}
}  // namespace sync_probe

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(sync_probe::mutex);
    struct stat st {};
    if (sync_probe::watching && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == sync_probe::folder_inode) {
      std::ifstream in(sync_probe::target, std::ios::binary);
      sync_probe::seen.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (sync_probe::folder_error != 0) {
        errno = sync_probe::folder_error;
        return -1;
      }
    }
  }
  return real(fd);
}

namespace {

class Paths : public testing_support::TempHome {
 protected:
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(Paths, LayoutUnderTheHomeFolder) {
  const fs::path root = home_ / "Library/Application Support/Kelvo Audio";
  EXPECT_EQ(paths::data_root().value(), root);
  EXPECT_EQ(paths::settings_file().value(), root / "Tesk/settings.v2.json");
  EXPECT_EQ(paths::catalog_cache_file().value(), root / "Tesk/catalog-cache.json");
  EXPECT_EQ(paths::downloads_dir().value(), root / "Tesk/Downloads");
  EXPECT_FALSE(fs::exists(root));  // path functions never touch the disk
}

TEST_F(Paths, EmptyHomeFallsBackToTheUserDatabase) {
  testing_support::ScopedEnv empty("HOME", std::string());
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    EXPECT_EQ(paths::data_root().error(), "The home directory is unavailable.");
    EXPECT_EQ(paths::settings_file().error(), "The home directory is unavailable.");
  } else {
    EXPECT_EQ(paths::data_root().value(), fs::path(pw->pw_dir) / "Library/Application Support/Kelvo Audio");
  }
}

TEST_F(Paths, FirstWriteCreatesEveryFolderAndExactlyOneFile) {
  const fs::path file = paths::settings_file().value();
  ASSERT_TRUE(paths::atomic_write(file, "{}"));
  EXPECT_EQ(read_file(file), "{}");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.v2.json"});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(file.parent_path()), 0777 & ~mask);
}

TEST_F(Paths, ReplacedFileGetsOwnerOnlyModeAndEmptyContentIsKept) {
  const fs::path file = dir_ / "a" / "target";
  write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(paths::atomic_write(file, ""));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(file), 0600 & ~mask);
}

TEST_F(Paths, InvalidDestinations) {
  EXPECT_EQ(paths::atomic_write("", "x").error(), "The destination directory is invalid.");
  EXPECT_EQ(paths::atomic_write("/", "x").error(), "The destination directory is invalid.");
}

TEST_F(Paths, ParentThatIsAFileCannotBeCreated) {
  write_file(dir_ / "file", "x");
  auto result = paths::atomic_write(dir_ / "file" / "sub" / "target", "y");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not create " + (dir_ / "file" / "sub").string() + ": "))
      << result.error();
  EXPECT_NE(result.error().find("(os error "), std::string::npos);
}

TEST_F(Paths, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder at the target cannot be replaced by a file.
  const fs::path target = dir_ / "out" / "target";
  write_file(target / "inside", "keep");
  auto result = paths::atomic_write(target, "new");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not replace " + target.string() + ": ")) << result.error();
  EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(target / "inside"), "keep");
}

TEST_F(Paths, FailedWriteLeavesTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "w" / "target";
  write_file(target, "previous");
  // In a child: a file-size limit makes the write itself fail (EFBIG).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = paths::atomic_write(target, std::string(4096, 'x'));
    const bool ok = !result && result.error().starts_with("Could not write " + target.string() + ": ") &&
                    result.error().find(".tmp") != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir_ / "w"), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(target), "previous");
}

TEST_F(Paths, LeftoverTemporaryFilesOfNoKnownTargetNeitherDisturbNorGetRemoved) {
  const fs::path target = dir_ / "t" / "target";
  write_file(dir_ / "t" / ".tmpAbC123", "stale");
  ASSERT_TRUE(paths::atomic_write(target, "one"));
  ASSERT_TRUE(paths::atomic_write(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(names_in(dir_ / "t"), (std::vector<std::string>{".tmpAbC123", "target"}));
}

// A temporary file as a writer of `target` leaves it: ".tmp" and six characters, tied to the target
// by an extended attribute.
fs::path temporary_of(const fs::path& target, std::string_view random) {
  const fs::path temp = target.parent_path() / (".tmp" + std::string(random));
  std::ofstream(temp) << "left over";
  const std::string name = target.filename().string();
  EXPECT_EQ(::setxattr(temp.c_str(), "user.kelvo-tesk.target", name.data(), name.size(), 0), 0);
  return temp;
}

TEST_F(Paths, StaleTemporariesOfTheTargetAreRemovedByTheNextWriteAndNothingElse) {
  const fs::path target = dir_ / "s" / "target";
  fs::create_directories(target.parent_path());
  temporary_of(target, "Stale1");
  const fs::path live = temporary_of(target, "Live22");
  temporary_of(dir_ / "s" / "other", "Other1");
  temporary_of(target, "Toolong1");  // not a writer's name
  write_file(dir_ / "s" / ".tmpAbC123", "no target");
  // A writer still at work holds a lock on its temporary file.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(paths::atomic_write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir_ / "s"),
            (std::vector<std::string>{".tmpAbC123", ".tmpLive22", ".tmpOther1", ".tmpToolong1", "target"}));
  ::close(held);
  ASSERT_TRUE(paths::atomic_write(target, "newer"));
  EXPECT_EQ(names_in(dir_ / "s"), (std::vector<std::string>{".tmpAbC123", ".tmpOther1", ".tmpToolong1", "target"}));
}

TEST_F(Paths, TheFolderIsSynchronisedAfterTheRename) {
  const fs::path target = dir_ / "sync" / "target";
  ASSERT_TRUE(paths::atomic_write(target, "old"));
  struct stat folder {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
  sync_probe::start(folder.st_ino, target);
  ASSERT_TRUE(paths::atomic_write(target, "new"));
  const std::vector<std::string> seen = sync_probe::stop();
  // The folder was flushed once, when its entry already named the new content.
  EXPECT_EQ(seen, std::vector<std::string>{"new"});
}

// The rename has put the new content in place when the folder flush fails: the write is done, and
// saying otherwise would report saved settings as unsaved. The failure is noted on standard error.
TEST_F(Paths, AFailedFolderFlushAfterTheRenameStillReportsTheWriteDone) {
  const fs::path target = dir_ / "sync" / "target";
  ASSERT_TRUE(paths::atomic_write(target, "old"));
  struct stat folder {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
  sync_probe::start(folder.st_ino, target, EIO);
  testing::internal::CaptureStderr();
  const auto result = paths::atomic_write(target, "new");
  const std::string noted = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sync_probe::stop(), std::vector<std::string>{"new"});
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"target"});
  EXPECT_NE(noted.find(target.string()), std::string::npos) << noted;
  EXPECT_NE(noted.find("(os error " + std::to_string(EIO) + ")"), std::string::npos) << noted;
}

TEST_F(Paths, DownloadsFolderIsNotCreated) {
  const fs::path downloads = paths::downloads_dir().value();
  ASSERT_TRUE(paths::atomic_write(paths::settings_file().value(), "{}"));
  EXPECT_FALSE(fs::exists(downloads));
}

struct Named {
  std::string name;
};
}  // namespace
template <>
struct json_reader::Record<Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::make_tuple(field("name", &Named::name));
};
namespace {

TEST_F(Paths, JsonIsCompactAndEncodingFailuresWriteNothing) {
  const fs::path target = dir_ / "j" / "state.json";
  ASSERT_TRUE(paths::atomic_write_json(target, Named{"a b"}));
  EXPECT_EQ(read_file(target), R"({"name":"a b"})");
  auto bad = paths::atomic_write_json(target, Named{"\xC3"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Could not encode state: ")) << bad.error();
  EXPECT_EQ(read_file(target), R"({"name":"a b"})");
  EXPECT_EQ(names_in(dir_ / "j"), std::vector<std::string>{"state.json"});
}

// The content of one generation: its size and every byte depend on the number, so a mixture or a
// truncation of two generations is recognised.
std::string generation(unsigned long n) {
  std::string head = "generation " + std::to_string(n) + "\n";
  std::string body(20000 + (n % 7919), static_cast<char>('a' + n % 26));
  return head + body;
}

bool complete(const std::string& content, unsigned long& n) {
  if (!content.starts_with("generation ")) return false;
  n = std::stoul(content.substr(11));
  return content == generation(n);
}

TEST_F(Paths, WriterKilledAtRandomMomentsNeverLeavesAPartialFile) {
  const fs::path target = dir_ / "crash" / "state";
  ASSERT_TRUE(paths::atomic_write(target, generation(0)));
  std::mt19937 random(std::random_device{}());
  constexpr unsigned long rounds = 50;
  for (unsigned long round = 1; round <= rounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned long k = 0;; ++k) (void)paths::atomic_write(target, generation(round * 100000 + k));
    }
    // The reader checks every content it finds while the writer runs: first until this writer has
    // replaced the file at least once, then for a random number of further reads, so the kill
    // lands at a random point of a later write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool replaced = false;
    int further = std::uniform_int_distribution<int>(0, 30)(random);
    while (further > 0 && std::chrono::steady_clock::now() < deadline) {
      unsigned long n = 0;
      const std::string content = read_file(target);
      if (!complete(content, n)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "partial content of " << content.size() << " bytes";
      }
      replaced = replaced || n / 100000 == round;
      if (replaced) --further;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(replaced || further == 0) << "the writer of round " << round << " never completed a write";
    unsigned long n = 0;
    const std::string content = read_file(target);
    ASSERT_TRUE(complete(content, n)) << "partial content of " << content.size() << " bytes after the kill";
  }
  // Whatever the killed writers left behind, the next write clears it away.
  ASSERT_TRUE(paths::atomic_write(target, generation(1)));
  EXPECT_EQ(names_in(dir_ / "crash"), std::vector<std::string>{"state"});
}

}  // namespace
