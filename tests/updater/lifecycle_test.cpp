// Self-removal: finding the bundle, the Bin through the freedesktop.org Trash of a temporary home,
// and the application-like probe program that removes itself from wherever a test puts it.
#include "installer/lifecycle.hpp"
#include "installer/update_activity.hpp"
#include "native/trash.h"
#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Must equal the message uninstall_tesk returns when the executable lies in no bundle; the probe
// prints it after "error: ", and the tests compare the whole line.
constexpr const char* NOT_IN_BUNDLE =
    "Kelvo Tesk must be opened from its application bundle before it can be uninstalled.";

// One temporary home for the whole program: GLib reads the data folder (and with it the Trash)
// once per process.
class TrashHome : public testing::Environment {
 public:
  // mkdtemp replaces the XXXXXX inside the string itself, so the pattern becomes the created
  // folder's path. Only home is created; data, config, cache and root are set as paths without
  // being made. All variables are set before any test runs, so the Trash lands under
  // dir/data/Trash, and the probe's moves land there too, as the SelfRemoval tests check.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-removal-XXXXXX").string();
    // A failure ends SetUp here, before any variable is changed, and dir stays empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("KELVO_HOST_ROOT", (dir / "root").c_str(), 1);
  }
  // Removes the whole tree, Trash included, once every test has run; the error_code overload keeps
  // a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Static so the free helpers trash and scratch can read it without an instance; it is empty
  // until SetUp has run.
  static inline fs::path dir;
};
// Registered at namespace scope, before RUN_ALL_TESTS runs; the test framework owns the object,
// and the returned pointer is not used.
const auto* const trash_home = testing::AddGlobalTestEnvironment(new TrashHome);

// The home Trash: moved items go under files, their records under info.
fs::path trash() { return TrashHome::dir / "data/Trash"; }

// A missing file reads as an empty string rather than an error, so a comparison then fails showing
// empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder of the temporary home for one test.
fs::path scratch(const std::string& name) {
  // create_directories does nothing when the folder exists, so a folder is fresh only because each
  // test passes its own name.
  const fs::path dir = TrashHome::dir / "scratch" / name;
  fs::create_directories(dir);
  return dir;
}

// The probe program copied to `place` and run there.
runtime::ProcessOutput run_probe_at(const fs::path& place) {
  fs::create_directories(place.parent_path());
  // The probe finds its bundle from where its executable lies, so the copy's path decides what it
  // removes; overwrite_existing keeps a second copy to the same place from failing.
  fs::copy_file(KELVO_REMOVAL_PROBE, place, fs::copy_options::overwrite_existing);
  auto outcome = runtime::run_process_sync(place, {});
  // A launch failure is recorded without stopping the test, and an empty ProcessOutput is
  // returned, so the caller's expectations on out and success fail visibly.
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  return outcome.value_or(runtime::ProcessOutput{});
}

// Traced cases: the helper path yields B.app, the nearer of two ".app" ancestors; ".APP" fails
// because the comparison is case sensitive; ".app" alone has no name before the extension;
// "Kelvo.app.old" ends in ".old"; "Kelvo.Tesk.app" counts only its last extension; a relative path
// stays relative; a path that itself ends in ".app" is its own bundle.
TEST(EnclosingBundle, IsTheInnermostAncestorWithTheExactExtensionApp) {
  struct Case {
    const char* executable;
    std::optional<const char*> bundle;
  };
  const Case cases[] = {
      {"/Applications/Kelvo Tesk.app/Contents/MacOS/kelvo-tesk", "/Applications/Kelvo Tesk.app"},
      {"/A.app/Contents/Helpers/B.app/Contents/MacOS/b", "/A.app/Contents/Helpers/B.app"},
      {"/Apps/Tool.app", "/Apps/Tool.app"},
      {"/opt/kelvo/bin/kelvo-tesk", std::nullopt},
      {"/Apps/Kelvo Tesk.APP/Contents/MacOS/kelvo-tesk", std::nullopt},
      {"/Apps/.app/Contents/MacOS/kelvo-tesk", std::nullopt},
      {"/Apps/Kelvo.app.old/Contents/MacOS/kelvo-tesk", std::nullopt},
      {"/Apps/Kelvo.Tesk.app/Contents/MacOS/kelvo-tesk", "/Apps/Kelvo.Tesk.app"},
      {"relative.app/Contents/MacOS/x", "relative.app"},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = lifecycle::enclosing_bundle(c.executable);
    if (c.bundle) {
      EXPECT_EQ(found, std::optional<fs::path>(*c.bundle)) << c.executable;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.executable;
    }
  }
}

// Only the bundle moves: the neighbour stays, the contents arrive under files with the same name,
// and the record under info holds the original path with its space written as %20.
TEST(TrashApplication, MovesTheBundleAloneToTheTrashWithItsRecord) {
  const fs::path apps = scratch("moves");
  const fs::path bundle = apps / "Kelvo Tesk.app";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/MacOS/kelvo-tesk") << "program";
  std::ofstream(apps / "neighbour.txt") << "stays";

  char error[1024] = {};
  ASSERT_EQ(kelvo_trash_application(bundle.c_str(), error, sizeof error), 0) << error;
  EXPECT_EQ(error[0], '\0');
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(apps / "neighbour.txt"));
  EXPECT_EQ(read_file(trash() / "files/Kelvo Tesk.app/Contents/MacOS/kelvo-tesk"), "program");
  const std::string record = read_file(trash() / "info/Kelvo Tesk.app.trashinfo");
  EXPECT_NE(record.find("[Trash Info]"), std::string::npos) << record;
  EXPECT_NE(record.find("Path=" + apps.string() + "/Kelvo%20Tesk.app"), std::string::npos) << record;
}

// Null and empty are refused alike with status 1 and the same message.
TEST(TrashApplication, AMissingOrEmptyPathIsInvalid) {
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    char error[1024] = {};
    EXPECT_EQ(kelvo_trash_application(path, error, sizeof error), 1);
    EXPECT_STREQ(error, "The Kelvo Tesk application path is invalid.");
  }
}

// With 8 bytes, the first seven characters "The Kel" are copied and the eighth byte becomes NUL;
// with 1 byte only the terminator is written; with size 0 nothing is written, so "abcd" survives;
// a null buffer is accepted with any size. The last call shows a missing bundle fails with status
// 1 even with no buffer.
TEST(TrashApplication, TheMessageIsCutToTheBufferAndAlwaysTerminated) {
  char small[8];
  std::fill(std::begin(small), std::end(small), 'x');
  EXPECT_EQ(kelvo_trash_application("", small, sizeof small), 1);
  EXPECT_EQ(std::string(small, sizeof small), std::string("The Kel") + '\0');

  char one[1] = {'x'};
  EXPECT_EQ(kelvo_trash_application("", one, 1), 1);
  EXPECT_EQ(one[0], '\0');

  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(kelvo_trash_application("", untouched, 0), 1);
  EXPECT_EQ(std::string(untouched, 4), "abcd");
  EXPECT_EQ(kelvo_trash_application("", nullptr, 1024), 1);
  EXPECT_EQ(kelvo_trash_application((scratch("none") / "Missing.app").c_str(), nullptr, 0), 1) << "nothing there to move";
}

// Skips unless /dev/shm exists, is writable and has a st_dev different from the temporary home's;
// on the same device the move would simply reach the home Trash.
TEST(TrashApplication, AVolumeWithoutATrashRefusesWithItsOwnDescription) {
  // A memory file system the desktop keeps no Trash on, when this machine has one apart from home.
  struct stat shm{}, home{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(TrashHome::dir.c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no separate memory file system here";
  std::string pattern = "/dev/shm/kelvo-removal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path bundle = fs::path(pattern) / "Kelvo Tesk.app";
  fs::create_directories(bundle);

  char error[1024] = {};
  EXPECT_EQ(kelvo_trash_application(bundle.c_str(), error, sizeof error), 1);
  EXPECT_STREQ(error, "Trashing on system internal mounts is not supported");
  EXPECT_TRUE(fs::exists(bundle));
  // The command answers the same description, and the probe keeps running in its bundle.
  const auto outcome = run_probe_at(bundle / "Contents/MacOS/probe");
  EXPECT_FALSE(outcome.success());
  EXPECT_EQ(outcome.out, "error: Trashing on system internal mounts is not supported\n");
  EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/probe"));
  // The refused attempt must leave no per-user .Trash folder on the memory volume.
  EXPECT_FALSE(fs::exists("/dev/shm/.Trash-" + std::to_string(::geteuid())));
  fs::remove_all(pattern);
}

// The number after the fixed prefix is parsed with stol; at least 180 shows the exit request came
// after a delay, and success shows the requested status was zero.
TEST(SelfRemoval, MovesItsBundleAndAsksToExitWithZeroAfter180Milliseconds) {
  const fs::path apps = scratch("process");
  const fs::path bundle = apps / "Probe.app";
  std::ofstream(apps / "neighbour.txt") << "stays";
  const auto outcome = run_probe_at(bundle / "Contents/MacOS/probe");
  EXPECT_TRUE(outcome.success()) << outcome.out;
  ASSERT_TRUE(outcome.out.starts_with("removed\nexit requested after ")) << outcome.out;
  const long waited = std::stol(outcome.out.substr(std::string("removed\nexit requested after ").size()));
  EXPECT_GE(waited, 180);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(trash() / "files/Probe.app/Contents/MacOS/probe"));
  EXPECT_TRUE(fs::exists(trash() / "info/Probe.app.trashinfo"));
  EXPECT_TRUE(fs::exists(apps / "neighbour.txt"));
}

// Of two nested bundles only Inner.app moves; Outer.app and its Helpers folder stay.
TEST(SelfRemoval, TheInnermostBundleIsMoved) {
  const fs::path outer = scratch("nested") / "Outer.app";
  const auto outcome = run_probe_at(outer / "Contents/Helpers/Inner.app/Contents/MacOS/probe");
  EXPECT_TRUE(outcome.success()) << outcome.out;
  EXPECT_TRUE(fs::exists(outer / "Contents/Helpers"));
  EXPECT_FALSE(fs::exists(outer / "Contents/Helpers/Inner.app"));
  EXPECT_TRUE(fs::exists(trash() / "files/Inner.app"));
}

// Each place fails the bundle rules: a plain bin folder, the upper-case extension and a bare
// ".app". The error_code overloads of exists keep a missing Trash folder from throwing.
TEST(SelfRemoval, OutsideABundleNothingIsMoved) {
  const fs::path base = scratch("outside");
  for (const char* place : {"bin/probe", "Kelvo Tesk.APP/Contents/MacOS/probe", ".app/Contents/MacOS/probe"}) {
    const auto outcome = run_probe_at(base / place);
    EXPECT_FALSE(outcome.success()) << place;
    EXPECT_EQ(outcome.out, std::string("error: ") + NOT_IN_BUNDLE + "\n") << place;
    EXPECT_TRUE(fs::exists(base / place)) << place;
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(trash() / "files/Kelvo Tesk.APP", ec));
  EXPECT_FALSE(fs::exists(trash() / "files/.app", ec));
}

// Waits up to ten seconds for can_restart(true) to succeed, which claims the restart; if the
// deadline passes unclaimed, the first expectation fails.
TEST(SelfRemoval, IsRefusedWhileARestartIsClaimed) {
  // The restart can be claimed two quiet seconds after the interface reported itself idle.
  updater::ACTIVITY->set_frontend_busy(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!updater::ACTIVITY->can_restart(true) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  installer::AppHandle app{{}, {}, [](int) { ADD_FAILURE() << "no exit may be requested"; }};
  EXPECT_EQ(lifecycle::uninstall_tesk(app), std::unexpected(std::string(UpdateActivity::UPDATE_IN_PROGRESS)));
  // Dropping the claim lets the second call pass the update check and reach the bundle check.
  updater::ACTIVITY->cancel_restart();
  // Admitted again, this test program (in no bundle) gets the bundle error.
  EXPECT_EQ(lifecycle::uninstall_tesk(app), std::unexpected(std::string(NOT_IN_BUNDLE)));
}

}  // namespace
