// Whole placement and removal through hidden siblings, opening beneath a folder without links, and
// the recognition of what a killed process left.
#include "host/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder, named by KELVO_HOST_ROOT so that system paths such as
// /Library resolve beneath it, and an O_PATH descriptor of that folder, which the host functions
// take as the held folder.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-beneath-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the pattern in place and returns null on failure; a fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("KELVO_HOST_ROOT", dir_.c_str(), 1);
    // An O_PATH descriptor can serve only as the starting point of lookups relative to it, which
    // is all these tests hand to the functions under test.
    folder_ = host::UniqueFd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  void TearDown() override {
    ::unsetenv("KELVO_HOST_ROOT");
    // remove_all takes links themselves, so the victim folders that tests link to are removed
    // once, as entries of the root.
    fs::remove_all(dir_);
  }
  void write(const fs::path& relative, const std::string& text) {
    // Missing parent folders are made first, so one call lays down a file deep inside a bundle.
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << text;
  }
  std::string read(const fs::path& relative) {
    std::ifstream in(dir_ / relative);
    // A missing file leaves the stream failed and gives an empty string, never an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  host::UniqueFd folder_;
};

TEST_F(Beneath, APlacedBundleReplacesTheOldOneWhole) {
  write("A.vst3/Contents/old-only", "old");
  write("staged/Contents/new-only", "new");
  ASSERT_TRUE(host::place_whole(folder_.get(), "staged", "A.vst3").has_value());
  EXPECT_EQ(read("A.vst3/Contents/new-only"), "new");
  // The old bundle's own file is gone, so the placement replaced the bundle rather than merging
  // the two.
  EXPECT_FALSE(fs::exists(dir_ / "A.vst3/Contents/old-only"));
  EXPECT_FALSE(fs::exists(dir_ / "staged"));  // the old bundle went with it
  write("staged2/x", "first");
  ASSERT_TRUE(host::place_whole(folder_.get(), "staged2", "B.vst3").has_value());  // nothing there before
  EXPECT_EQ(read("B.vst3/x"), "first");
  // A missing source comes back as the errno value in the result's error.
  EXPECT_EQ(host::place_whole(folder_.get(), "missing", "C.vst3").error(), ENOENT);
}

TEST_F(Beneath, RemovalTakesLinksThemselvesAndNeverTheirTargets) {
  write("elsewhere/kept", "kept");
  write("A.vst3/Contents/file", "x");
  // The link inside the bundle points at a folder outside it; removal must unlink the link rather
  // than descend into elsewhere.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "A.vst3/Contents/link");
  ASSERT_TRUE(host::remove_whole(folder_.get(), "A.vst3").has_value());
  // symlink_status also catches a leftover dangling link, which exists() would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "A.vst3")));
  EXPECT_EQ(read("elsewhere/kept"), "kept");
  EXPECT_EQ(host::remove_whole(folder_.get(), "A.vst3").error(), ENOENT);
  // Only elsewhere should remain in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no hidden sibling
}

TEST_F(Beneath, SystemFoldersAreOpenedOnlyWithoutLinks) {
  fs::create_directories(dir_ / "Library/Audio/Plug-Ins/Components");
  fs::create_directories(dir_ / "victim");
  fs::create_directory_symlink(dir_ / "victim", dir_ / "Library/Audio/Plug-Ins/VST3");
  EXPECT_TRUE(host::open_system_folder("/Library/Audio/Plug-Ins/Components"));
  // VST3 is a link to victim, so opening it fails with ELOOP even though the target is a real
  // folder.
  EXPECT_FALSE(host::open_system_folder("/Library/Audio/Plug-Ins/VST3"));
  EXPECT_EQ(errno, ELOOP);
  // Climbing past the root with .. is refused; errno is not checked here.
  EXPECT_FALSE(host::open_system_folder("/Library/Audio/Plug-Ins/../../../.."));
  EXPECT_FALSE(host::open_system_folder("/Library/Audio/Plug-Ins/Missing"));
  EXPECT_EQ(errno, ENOENT);
}

// Missing folders are made one name at a time beneath the held folder; a link or a file on the way
// is refused before anything past it is made.
TEST_F(Beneath, FoldersAreMadeBeneathAndNeverPastALink) {
  fs::create_directories(dir_ / "victim");
  fs::create_directory_symlink(dir_ / "victim", dir_ / "out");
  write("file", "x");
  const struct {
    const char* relative;
    int error;  // 0: made
  } cases[] = {
      {"a/b/c", 0}, {"a/b/c", 0}, {"./a//d", 0}, {"out/newdir/deeper", ELOOP}, {"file/newdir", ENOTDIR},
      {"a/../../escape", EXDEV},
  };
  // The cases run in order on one folder, so the second a/b/c finds the folders already made, and
  // ./a//d checks that dot and empty names are passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    host::UniqueFd made = host::make_folders_beneath(folder_.get(), c.relative);
    // errno is read only when the returned descriptor is empty.
    const int error = made ? 0 : errno;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "a/b/c")));
  EXPECT_EQ(fs::status(dir_ / "a/b").permissions(), static_cast<fs::perms>(0755));
  // victim stays empty, so nothing was made through the out link.
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  // escape would land beside the root, in its parent.
  EXPECT_FALSE(fs::exists(dir_ / "../escape"));
}

// Missing folders are made one by one beneath their opened parents; a link anywhere on the way is
// refused before anything is made, beneath it or elsewhere.
TEST_F(Beneath, SystemFoldersAreMadeOnlyWithoutLinks) {
  struct stat made{}, opened{};
  host::UniqueFd vst3 = host::make_system_folder("/Library/Audio/Plug-Ins/VST3");
  ASSERT_TRUE(vst3);
  ASSERT_EQ(::fstat(vst3.get(), &opened), 0);
  ASSERT_EQ(::stat((dir_ / "Library/Audio/Plug-Ins/VST3").c_str(), &made), 0);
  // Equal inode numbers show that the returned descriptor is the folder made under the root.
  EXPECT_EQ(made.st_ino, opened.st_ino);
  EXPECT_TRUE(host::make_system_folder("/Library/Audio/Plug-Ins/VST3"));  // there already
  fs::create_directories(dir_ / "victim");
  // Each pass puts a link in place of one folder on the way, from the deepest up to Library, and
  // then puts the real folder back, so the next pass starts from the same tree.
  for (const std::string linked : {"Library/Audio/Plug-Ins/VST3", "Library/Audio/Plug-Ins", "Library"}) {
    SCOPED_TRACE(linked);
    fs::rename(dir_ / linked, dir_ / (linked + ".old"));
    fs::create_directory_symlink(dir_ / "victim", dir_ / linked);
    EXPECT_FALSE(host::make_system_folder("/Library/Audio/Plug-Ins/VST3"));
    EXPECT_EQ(errno, ELOOP);
    // victim still empty shows the refusal came before any folder was made beneath the link.
    EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
    fs::remove(dir_ / linked);
    fs::rename(dir_ / (linked + ".old"), dir_ / linked);
  }
  EXPECT_FALSE(host::make_system_folder("/Library/../../outside"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "outside"));
}

TEST_F(Beneath, OnlyHiddenSiblingsOfEndedProcessesAreSwept) {
  const pid_t child = ::fork();
  // The child exits at once and is reaped, so its id names a process that has ended.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string ended = ".kelvo-tesk-" + std::to_string(child) + "-A.vst3-00";
  const std::string running = ".kelvo-tesk-1-A.vst3-00";  // the first process always runs
  const std::string own = host::hidden_sibling_name("A.vst3");
  // The name with x as its id and the plain bundle name carry no usable owner, and both must
  // survive the sweep.
  for (const auto& name : {ended, running, own, std::string(".kelvo-tesk-x-A.vst3"), std::string("A.vst3")})
    write(fs::path(name) / "file", "x");
  host::sweep_hidden_siblings(folder_.get());
  EXPECT_FALSE(fs::exists(dir_ / ended));
  EXPECT_FALSE(fs::exists(dir_ / own));  // called when this process has no work of its own there
  EXPECT_TRUE(fs::exists(dir_ / running));
  EXPECT_TRUE(fs::exists(dir_ / ".kelvo-tesk-x-A.vst3"));
  EXPECT_TRUE(fs::exists(dir_ / "A.vst3"));
}

}  // namespace
