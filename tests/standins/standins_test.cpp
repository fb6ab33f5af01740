#include "catalog/installed.hpp"
#include "diskimage.hpp"
#include "host/owner.hpp"
#include "installer/uninstall.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// KELVO_IMAGES_DIR comes from the build, and every image path below is taken relative to it.
const fs::path IMAGES = KELVO_IMAGES_DIR;
const fs::path PELLIN_IMAGE = IMAGES / "Pellin-1.5.0-macOS.dmg";
const std::string INSTALLER_APP = "/System/Library/CoreServices/Installer.app";
// The script exactly as the uninstall pipeline sends it.
const std::string REMOVAL_SCRIPT(installer::REMOVAL_SCRIPT);

// status is the tool's return value from standin::run, and out and err hold exactly what that one
// run printed.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates any missing parent folders first, then truncates, so a second write replaces the old
// text instead of appending to it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a tool in this process with its standard output and error captured in files.
class Capture {
 public:
  // Both capture files sit in the given folder and are reused, so each run sees only its own
  // output.
  explicit Capture(const fs::path& folder) : out_(folder / "stdout"), err_(folder / "stderr") {}
  Outcome run(const std::string& tool, const std::vector<std::string>& args) {
    // Flushing before the redirect keeps text already buffered by the test out of the capture
    // files.
    std::fflush(stdout);
    std::fflush(stderr);
    // The original descriptors 1 and 2 are kept so they can be restored once the tool returns.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    // Mode "w" truncates, which clears any earlier run's output.
    std::FILE* out = std::fopen(out_.c_str(), "w");
    std::FILE* err = std::fopen(err_.c_str(), "w");
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    Outcome outcome;
    outcome.status = standin::run(tool, args);
    // The tool's buffered output must be flushed while descriptors 1 and 2 still point at the
    // files; otherwise it would reach the terminal after the restore.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    // The files are closed only after the restore, so descriptors 1 and 2 never refer to a closed
    // file.
    std::fclose(out);
    std::fclose(err);
    // The files are read back only after they are closed, so the whole output is in them.
    outcome.out = read_file(out_);
    outcome.err = read_file(err_);
    return outcome;
  }

 private:
  // Paths of the stdout and stderr capture files.
  fs::path out_, err_;
};

// Uses symlink_status so a link reports its own mode, not its target's. The 07777 mask keeps
// setuid, setgid and sticky bits, so 04777 reads as 04777 and a lost setuid bit shows up.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777; }

// A temporary host root (with HOME beside it) and no desktop, so no tool shows a window.
class Standins : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so pattern must stay a writable buffer until it returns.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvo-standins-XXXXXX").string();
    top = ::mkdtemp(pattern.data());
    root = top / "root";
    // Volumes exists beforehand, so an attach only has to create the mount-point folder itself.
    fs::create_directories(root / "Volumes");
    ::setenv("KELVO_HOST_ROOT", root.c_str(), 1);
    ::setenv("HOME", (top / "home").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // Symlinks are skipped because fs::permissions follows them and would change targets outside
  // top, such as the dangling ditto link.
  void TearDown() override {
    // Attached images are read-only: give the owner write permission back before removing.
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    // KELVO_HOST_ROOT is unset here, while HOME keeps the value SetUp gave it until the next
    // test's SetUp.
    fs::remove_all(top);
    ::unsetenv("KELVO_HOST_ROOT");
  }

  // Each call makes a new Capture on top, so the capture files sit beside the host root rather
  // than inside it.
  Outcome run(const std::string& tool, const std::vector<std::string>& args) { return Capture(top).run(tool, args); }

  // Attaches read-only at an explicit mount point without browsing, which is the only attach form
  // these tests use.
  Outcome attach(const fs::path& image, const fs::path& point) {
    return run("hdiutil", {"attach", "-nobrowse", "-readonly", "-mountpoint", point.string(), image.string()});
  }

  void answer(const std::string& tool, const std::string& json) {
    write_file(root / ("private/var/db/kelvo-standin/" + tool + "-answers.json"), json);
  }

  // top is the temporary folder and root the host root inside it.
  fs::path top, root;
};

// Covers the full round trip: the mount is read-only, holds only the package, loses its folder on
// detach, and a second detach of the same point fails.
TEST_F(Standins, AttachUnpacksTheImageReadOnlyAndDetachRemovesIt) {
  const fs::path point = root / "Volumes/Kelvo Tesk 1";
  auto attached = attach(PELLIN_IMAGE, point);
  ASSERT_EQ(attached.status, 0) << attached.err;
  // The 0222 mask checks the user, group and world write bits; all three must be clear.
  EXPECT_EQ(mode_of(point) & 0222, 0u);
  EXPECT_EQ(mode_of(point / "Pellin.pkg") & 0222, 0u);
  // The image must hold exactly one entry, Pellin.pkg.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(point), fs::directory_iterator()),
            std::vector<fs::path>{point / "Pellin.pkg"});
  // The package inside is signed and intact.
  EXPECT_EQ(run("pkgutil", {"--check-signature", (point / "Pellin.pkg").string()}).out.find("checksum did not verify"),
            std::string::npos);

  // Detaching a point that attach itself created removes the folder.
  auto detached = run("hdiutil", {"detach", point.string()});
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(fs::exists(point));
  // Even with -force, a point that no longer exists fails with status 1 and ENOENT text.
  auto again = run("hdiutil", {"detach", point.string(), "-force"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "hdiutil: detach failed - No such file or directory\n");
}

// An existing empty folder is used as the mount point instead of being created, so after the
// detach it must remain empty and keep its own mode.
TEST_F(Standins, AnEmptyMountPointIsUsedAndKeptAfterTheDetach) {
  const fs::path point = root / "Volumes/Empty";
  fs::create_directory(point);
  // 0750 is not a mode attach would set, so the final check shows that the original mode was
  // restored.
  fs::permissions(point, static_cast<fs::perms>(0750));
  ASSERT_EQ(attach(IMAGES / "test/two-packages.dmg", point).status, 0);
  EXPECT_TRUE(fs::is_regular_file(point / "Extras/Pellin Extras.pkg"));
  ASSERT_EQ(run("hdiutil", {"detach", point.string()}).status, 0);
  EXPECT_TRUE(fs::is_empty(point));
  EXPECT_EQ(mode_of(point), 0750u);
}

// Each failure reports status 1 and a specific message, and leaves no folder behind and nothing
// changed in the ones that were already there.
TEST_F(Standins, AFailedAttachLeavesNoMountPoint) {
  // Busy is a non-empty folder and File is a regular file; both must be refused as "Resource
  // busy".
  write_file(root / "Volumes/Busy/keep", "mine");
  write_file(root / "Volumes/File", "a file");
  struct Case {
    fs::path image;
    std::string point;
    std::string error;
  } cases[] = {
      {IMAGES / "test/corrupt.dmg", "Volumes/A", "hdiutil: attach failed - image not recognized\n"},
      {IMAGES / "test/truncated.dmg", "Volumes/A", "hdiutil: attach failed - image data is truncated\n"},
      {IMAGES / "missing.dmg", "Volumes/A", "hdiutil: attach failed - No such file or directory\n"},
      {PELLIN_IMAGE, "Volumes/Busy", "hdiutil: attach failed - Resource busy\n"},
      {PELLIN_IMAGE, "Volumes/File", "hdiutil: attach failed - Resource busy\n"},
  };
  // The first three cases share Volumes/A, so a leftover from one case would also affect the next.
  for (const auto& c : cases) {
    auto outcome = attach(c.image, root / c.point);
    EXPECT_EQ(outcome.status, 1) << c.image;
    EXPECT_EQ(outcome.err, c.error) << c.image;
  }
  EXPECT_FALSE(fs::exists(root / "Volumes/A"));
  EXPECT_EQ(read_file(root / "Volumes/Busy/keep"), "mine");
  // A count of 1 means nothing was unpacked next to keep.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "Volumes/Busy"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(root / "Volumes/File"), "a file");
  // A folder that is no mounted image is never removed by a detach.
  EXPECT_EQ(run("hdiutil", {"detach", (root / "Volumes/Busy").string()}).status, 1);
  EXPECT_EQ(read_file(root / "Volumes/Busy/keep"), "mine");
}

// The process that asked for an attach is recorded by its id and its start time, so that a later
// process with the same id is never taken for it; a failed attach leaves no record.
TEST_F(Standins, AnAttachRecordsItsRequesterByIdAndStartTime) {
  // The failed attach must add no entry: info shows only its header line.
  ASSERT_EQ(attach(IMAGES / "test/corrupt.dmg", root / "Volumes/A").status, 1);
  EXPECT_EQ(run("hdiutil", {"info"}).out, "framework       : 671\n");
  const fs::path point = root / "Volumes/Kelvo Tesk 1";
  // A successful attach adds exactly one entry, which the expected text below spells out in full.
  ASSERT_EQ(attach(PELLIN_IMAGE, point).status, 0);
  // Run in this process, the tool's requester is this process's parent.
  const auto started = host::start_time(::getppid());
  ASSERT_TRUE(started.has_value());
  // Fields are padded to a fixed width, and the last line holds the device, file system and mount
  // point separated by tabs.
  EXPECT_EQ(run("hdiutil", {"info"}).out, "framework       : 671\n"
                                          "================================================\n"
                                          "image-path      : " + PELLIN_IMAGE.string() + "\n"
                                          "process ID      : " + std::to_string(::getppid()) + "\n"
                                          "process start   : " + std::to_string(*started) + "\n"
                                          "/dev/disk9s1\tISO 9660\t" + point.string() + "\n");
  // After the detach, info is back to the header alone.
  ASSERT_EQ(run("hdiutil", {"detach", point.string()}).status, 0);
  EXPECT_EQ(run("hdiutil", {"info"}).out, "framework       : 671\n");
}

// The record is the user's alone, and one that cannot be read is never taken for "no mounts": it is
// kept aside and rebuilt from the marks the attached folders carry, so the mount is still listed
// and detached. A detach removes only the folder its attach made, not one put in its place.
TEST_F(Standins, AnUnreadableMountRecordIsRebuiltFromTheMountsThemselves) {
  // Builds a known listing first, so that each damaged record can be compared against it.
  const fs::path point = root / "Volumes/Kelvo Tesk 1";
  ASSERT_EQ(attach(PELLIN_IMAGE, point).status, 0);
  const std::string listed = run("hdiutil", {"info"}).out;
  ASSERT_NE(listed.find(point.string()), std::string::npos);
  // The record folder is specific to each user and named after the effective uid.
  const fs::path folder = root / ("private/var/db/kelvo-standin/hdiutil-" + std::to_string(::geteuid()));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "mounts.json"), 0600u);
  // The cases cover truncated JSON, an empty file, an array instead of an object, and an object
  // that names a mount which does not exist; each must still give the same listing.
  for (const std::string damage : {"{\"damaged", "", "[]", "{\"/Volumes/x\": {\"created\": 1}}"}) {
    write_file(folder / "mounts.json", damage);
    EXPECT_EQ(run("hdiutil", {"info"}).out, listed) << damage;
    // Each case overwrites mounts.json.damaged, so it holds the latest damaged text, not the
    // first.
    EXPECT_EQ(read_file(folder / "mounts.json.damaged"), damage);
  }
  // The detach after the rebuild still finds the mount and removes its folder.
  ASSERT_EQ(run("hdiutil", {"detach", point.string()}).status, 0);
  EXPECT_FALSE(fs::exists(point));

  ASSERT_EQ(attach(PELLIN_IMAGE, point).status, 0);
  // The attached folder is moved aside, and a hand-made folder takes its place at the same path.
  fs::rename(point, root / "Volumes/aside");
  write_file(point / "mine", "made by hand");
  // The detach reports success, but it leaves the replacement folder and its file untouched.
  EXPECT_EQ(run("hdiutil", {"detach", point.string()}).status, 0);
  EXPECT_EQ(read_file(point / "mine"), "made by hand");
  // The record is cleared even though the moved folder still exists; TearDown removes it.
  EXPECT_EQ(run("hdiutil", {"info"}).out, "framework       : 671\n");
}

// Each argument list is malformed or names an unsupported verb or option. Every one must print
// usage starting with the attach form and must create nothing.
TEST_F(Standins, WrongArgumentsPrintTheUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"attach"}, {"attach", PELLIN_IMAGE.string()}, {"attach", "-mountpoint", (root / "M").string()},
           {"attach", "-shadow", "-mountpoint", (root / "M").string(), PELLIN_IMAGE.string()}, {"detach"},
           {"detach", "a", "b"}, {"info", "-plist"}, {"compact"}}) {
    auto outcome = run("hdiutil", args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("Usage: hdiutil attach")) << outcome.err;
  }
  // The -mountpoint cases point at M, which must never be created.
  EXPECT_FALSE(fs::exists(root / "M"));
}

// Copies a bundle over an existing one: files are replaced with their modes, links are copied as
// links (even a dangling one), and files only in the destination stay.
TEST_F(Standins, DittoCopiesModesAndLinksAndMergesIntoAnExistingFolder) {
  const fs::path src = top / "src/Pellin.vst3";
  write_file(src / "Contents/MacOS/Pellin", "binary");
  fs::permissions(src / "Contents/MacOS/Pellin", static_cast<fs::perms>(0751));
  write_file(src / "Contents/Info.plist", "new plist");
  fs::permissions(src / "Contents/Info.plist", static_cast<fs::perms>(0600));
  fs::create_symlink("MacOS/Pellin", src / "Contents/current");
  fs::create_symlink("/nowhere/at/all", src / "Contents/dangling");
  // Contents is set to 0700 after its files are written, so the copy must keep that mode on the
  // folder.
  fs::permissions(src / "Contents", static_cast<fs::perms>(0700));

  const fs::path dst = top / "custom/deep/Pellin.vst3";
  write_file(dst / "Contents/Info.plist", "old plist");
  write_file(dst / "Contents/Resources/kept", "kept");
  auto outcome = run("ditto", {src.string(), dst.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(read_file(dst / "Contents/MacOS/Pellin"), "binary");
  EXPECT_EQ(mode_of(dst / "Contents/MacOS/Pellin"), 0751u);
  EXPECT_EQ(read_file(dst / "Contents/Info.plist"), "new plist");
  EXPECT_EQ(mode_of(dst / "Contents/Info.plist"), 0600u);
  EXPECT_EQ(mode_of(dst / "Contents"), 0700u);
  EXPECT_EQ(fs::read_symlink(dst / "Contents/current"), "MacOS/Pellin");
  EXPECT_EQ(fs::read_symlink(dst / "Contents/dangling"), "/nowhere/at/all");
  EXPECT_EQ(read_file(dst / "Contents/Resources/kept"), "kept");

  // Into missing parents, and failures.
  ASSERT_EQ(run("ditto", {src.string(), (top / "a/b/c/Pellin.vst3").string()}).status, 0);
  EXPECT_EQ(fs::read_symlink(top / "a/b/c/Pellin.vst3/Contents/current"), "MacOS/Pellin");
  auto missing = run("ditto", {(top / "nothing").string(), (top / "x").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ditto: " + (top / "nothing").string() + ": No such file or directory\n");
  // Copying a folder into itself fails, and no partial copy is left.
  EXPECT_EQ(run("ditto", {src.string(), (src / "Contents/inside").string()}).status, 1);
  EXPECT_FALSE(fs::exists(src / "Contents/inside"));
  // A single argument is a usage error.
  EXPECT_EQ(run("ditto", {src.string()}).status, 1);
}

// Modes from outside lose setuid, setgid, sticky and group or world write on the way.
TEST_F(Standins, DittoMakesModesSafe) {
  // Each source mode is cleared of the setuid, setgid and sticky bits and of group and world
  // write.
  const fs::path src = top / "src/Pellin.vst3";
  write_file(src / "Contents/MacOS/Pellin", "binary");
  write_file(src / "Contents/Info.plist", "plist");
  fs::permissions(src / "Contents/MacOS/Pellin", static_cast<fs::perms>(04777));
  fs::permissions(src / "Contents/Info.plist", static_cast<fs::perms>(02666));
  fs::permissions(src / "Contents", static_cast<fs::perms>(01777));
  const fs::path dst = top / "custom/Pellin.vst3";
  auto outcome = run("ditto", {src.string(), dst.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // 04777 loses 04000 and 022, giving 0755; 02666 gives 0644; and 01777 gives 0755.
  EXPECT_EQ(mode_of(dst / "Contents/MacOS/Pellin"), 0755u);
  EXPECT_EQ(mode_of(dst / "Contents/Info.plist"), 0644u);
  EXPECT_EQ(mode_of(dst / "Contents"), 0755u);
}

// The image writer takes folders nested as deep as its library writes them, and refuses deeper
// ones with an error instead of crashing inside the library.
TEST_F(Standins, ImagesOfDeeplyNestedFoldersAreWrittenOrRefusedNeverCrash) {
  // nested(3) gives folders d0, d0/d1 and d0/d1/d2, then the file d0/d1/d2/file holding "deep", so
  // depth counts folders only.
  const auto nested = [](std::size_t depth) {
    std::vector<host::flatpkg::Member> members;
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) {
      path += (i ? "/" : "") + ("d" + std::to_string(i));
      members.push_back({path, host::flatpkg::Member::Kind::Directory, "", 0755});
    }
    members.push_back({path + "/file", host::flatpkg::Member::Kind::File, "deep", 0644});
    return members;
  };
  // An image at exactly the limit must be written and then extracted.
  auto image = diskimage::write_image(nested(host::flatpkg::ISO9660_FOLDER_DEPTH_LIMIT), "Deep");
  ASSERT_TRUE(image.has_value()) << image.error();
  write_file(top / "deep.dmg", *image);
  auto extracted = diskimage::extract_image(top / "deep.dmg", top / "deep");
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  // This reads the file at depth 13, which assumes the limit is 13, the same depth the error
  // message names.
  EXPECT_EQ(read_file(top / "deep" / nested(13).back().path), "deep");
  // Depths just above the limit and far above it are both refused with an error rather than a
  // crash.
  for (std::size_t depth : {std::size_t{14}, std::size_t{16}, std::size_t{40}}) {
    auto refused = diskimage::write_image(nested(depth), "Deep");
    ASSERT_FALSE(refused.has_value()) << depth;
    EXPECT_TRUE(refused.error().starts_with("ISO 9660: folders nested more than 13 deep cannot be written")) << refused.error();
  }
}

// Every test of this fixture starts with the Pellin image attached at its own mount point.
class InstallerApp : public Standins {
 protected:
  void SetUp() override {
    Standins::SetUp();
    point = root / "Volumes/Kelvo Tesk 2";
    ASSERT_EQ(attach(PELLIN_IMAGE, point).status, 0);
  }
  Outcome open_installer() {
    // Uses open's flags for a new instance, waiting for it, and a named application, followed by
    // the package.
    return run("open", {"-n", "-W", "-a", INSTALLER_APP, (point / "Pellin.pkg").string()});
  }
  fs::path component() const { return root / "Library/Audio/Plug-Ins/Components/Pellin.component"; }
  fs::path vst3() const { return root / "Library/Audio/Plug-Ins/VST3/Pellin.vst3"; }

  fs::path point;
};

// The answer's action and optional choices select the bundles to install; a cancel still returns
// status 0 but installs nothing.
TEST_F(InstallerApp, TheAnswerDecidesWhatIsInstalled) {
  struct Case {
    std::string answer;
    bool component;
    bool vst3;
  } cases[] = {
      {R"({"action":"install"})", true, true},
      {R"({"action":"install","choices":["au"]})", true, false},
      {R"({"action":"install","choices":["choice_vst3"]})", false, true},
      {R"({"action":"cancel"})", false, false},
  };
  for (const auto& c : cases) {
    // Library is cleared before each case, so a bundle left by an earlier case cannot pass for one
    // installed now.
    fs::remove_all(root / "Library");
    answer("installer", c.answer);
    auto outcome = open_installer();
    EXPECT_EQ(outcome.status, 0) << c.answer << outcome.err;
    EXPECT_EQ(app::read_bundle_version(component()), c.component ? std::optional<std::string>("1.5.0") : std::nullopt)
        << c.answer;
    EXPECT_EQ(app::read_bundle_version(vst3()), c.vst3 ? std::optional<std::string>("1.5.0") : std::nullopt) << c.answer;
  }
  // The package installs nothing under Applications for any of the answers.
  EXPECT_FALSE(fs::exists(root / "Applications"));
}

// A second install must replace Info.plist with a new file, shown by a changed inode, rather than
// rewrite it in place.
TEST_F(InstallerApp, AReinstallWritesANewInfoPlist) {
  answer("installer", R"({"action":"install"})");
  ASSERT_EQ(open_installer().status, 0);
  struct stat before {};
  ASSERT_EQ(::stat((vst3() / "Contents/Info.plist").c_str(), &before), 0);
  ASSERT_EQ(open_installer().status, 0);
  struct stat after {};
  ASSERT_EQ(::stat((vst3() / "Contents/Info.plist").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(app::read_bundle_version(vst3()), "1.5.0");
}

// With no answer file and no desktop the installer cannot ask anyone, so open fails and installs
// nothing.
TEST_F(InstallerApp, WithoutAnAnswerOrADesktopNothingOpens) {
  auto outcome = open_installer();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(outcome.err.empty());
  EXPECT_FALSE(fs::exists(component()));

  answer("installer", R"({"action":"install"})");
  // The answer exists now, so this failure comes only from the wrong application name.
  auto other = run("open", {"-n", "-W", "-a", "/Applications/Other.app", (point / "Pellin.pkg").string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Unable to find application named '/Applications/Other.app'\n");
  // Without -a, open also fails even though an answer is present.
  EXPECT_EQ(run("open", {"-n", "-W", (point / "Pellin.pkg").string()}).status, 1);
  EXPECT_FALSE(fs::exists(component()));
}

class AdministratorRemoval : public Standins {
 protected:
  // Each path goes with the identity of the folder it lies in, as the application found it.
  Outcome remove(const std::vector<fs::path>& paths) {
    // The arguments are -e, the script, then one pair per path: the path and its parent folder's
    // identity.
    std::vector<std::string> args{"-e", REMOVAL_SCRIPT};
    for (const auto& p : paths) {
      args.push_back(p.string());
      args.push_back(folder_identity(p.parent_path()));
    }
    return run("osascript", args);
  }
  // Identity is "device:inode" from stat, which follows links; a folder that cannot be stat'd
  // gives "0:0".
  static std::string folder_identity(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return "0:0";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  fs::path plugins() const { return root / "Library/Audio/Plug-Ins"; }
};

// Names holding quotes, $(...), backticks and a newline must reach rm as a single literal path.
// Sibling folders named after pieces of that name must remain, and no touch may run.
TEST_F(AdministratorRemoval, ApprovedRemovesExactlyTheGivenPaths) {
  const std::string odd = "It's \"Pellin\" $(touch pwned) `touch pwned`\nnext line.vst3";
  write_file(plugins() / "Components/Pellin.component/Contents/Info.plist", "x");
  write_file(plugins() / "VST3" / odd / "Contents/Info.plist", "x");
  write_file(plugins() / "VST3/It's.vst3/Contents/Info.plist", "x");
  write_file(plugins() / "VST3/next line.vst3/Contents/Info.plist", "x");
  write_file(top / "target/Contents/Info.plist", "x");
  // PELLIN.component is a link to a folder outside the plug-ins folder; removal must delete the
  // link only.
  fs::create_symlink(top / "target", plugins() / "Components/PELLIN.component");
  answer("osascript", R"({"administrator": true})");

  auto outcome = remove({plugins() / "Components/Pellin.component", plugins() / "VST3" / odd,
                         plugins() / "Components/PELLIN.component", plugins() / "VST3/Missing.vst3"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(plugins() / "Components/Pellin.component"));
  EXPECT_FALSE(fs::exists(plugins() / "VST3" / odd));
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugins() / "Components/PELLIN.component")));
  EXPECT_TRUE(fs::exists(top / "target/Contents/Info.plist"));  // the link went, not its target
  EXPECT_TRUE(fs::exists(plugins() / "VST3/It's.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(plugins() / "VST3/next line.vst3/Contents/Info.plist"));
  // Both the working directory and the VST3 folder are checked for a file that a shell
  // substitution would have created.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(plugins() / "VST3/pwned"));
}

// Any script other than the exact REMOVAL_SCRIPT fails with status 1 and removes nothing.
TEST_F(AdministratorRemoval, OnlyTheExactScriptRemoves) {
  // The size pins the script text, so a change to it must be made in this test as well.
  ASSERT_EQ(REMOVAL_SCRIPT.size(), 373u);
  write_file(plugins() / "VST3/Pellin.vst3/Contents/Info.plist", "x");
  answer("osascript", R"({"administrator": true})");
  // The variants are a trailing newline, a missing first character, and a different script.
  for (const std::string& script : {REMOVAL_SCRIPT + "\n", REMOVAL_SCRIPT.substr(1), std::string("do shell script \"rm\"")}) {
    auto outcome = run("osascript", {"-e", script, (plugins() / "VST3/Pellin.vst3").string()});
    EXPECT_EQ(outcome.status, 1);
  }
  EXPECT_TRUE(fs::exists(plugins() / "VST3/Pellin.vst3/Contents/Info.plist"));
}

// The folder the shell enters must be the one the application checked: a folder swapped for a link
// (or any other folder) in between is left as it is, and so is every pair after it.
TEST_F(AdministratorRemoval, AFolderOtherThanTheCheckedOneIsLeftAlone) {
  write_file(plugins() / "VST3/Pellin.vst3/Contents/Info.plist", "x");
  write_file(plugins() / "Components/Pellin.component/Contents/Info.plist", "x");
  write_file(root / "elsewhere/Pellin.vst3/Contents/Info.plist", "x");
  const std::string checked = folder_identity(plugins() / "VST3");
  fs::rename(plugins() / "VST3", plugins() / "VST3.old");
  fs::create_directory_symlink(root / "elsewhere", plugins() / "VST3");
  answer("osascript", R"({"administrator": true})");
  auto outcome = run("osascript", {"-e", REMOVAL_SCRIPT, (plugins() / "VST3/Pellin.vst3").string(), checked,
                                   (plugins() / "Components/Pellin.component").string(),
                                   folder_identity(plugins() / "Components")});
  // The whole run fails with a shell error status, and neither the swapped pair nor the valid pair
  // after it is removed.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "execution error: The command exited with a non-zero status. (1)\n");
  EXPECT_TRUE(fs::exists(root / "elsewhere/Pellin.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(plugins() / "VST3.old/Pellin.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(plugins() / "Components/Pellin.component/Contents/Info.plist"));
}

// A declined administrator prompt fails with the cancel error code -128, and nothing is removed.
TEST_F(AdministratorRemoval, CancelledRemovesNothing) {
  write_file(plugins() / "VST3/Pellin.vst3/Contents/Info.plist", "x");
  answer("osascript", R"({"administrator": false})");
  auto outcome = remove({plugins() / "VST3/Pellin.vst3"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "execution error: User canceled. (-128)\n");
  EXPECT_TRUE(fs::exists(plugins() / "VST3/Pellin.vst3/Contents/Info.plist"));
}

// Each call pairs a valid path with one outside the root, and the whole call is refused, so the
// valid path is kept as well.
TEST_F(AdministratorRemoval, PathsOutsideTheHostRootAreRefusedAndNothingIsRemoved) {
  write_file(plugins() / "VST3/Pellin.vst3/Contents/Info.plist", "x");
  write_file(top / "outside/Pellin.vst3/Contents/Info.plist", "x");
  fs::create_symlink(top / "outside", plugins() / "Linked");
  answer("osascript", R"({"administrator": true})");
  // The outside cases are an absolute path, a .. escape, a path through a link, the root itself,
  // and a relative path.
  for (const fs::path& outside : {top / "outside/Pellin.vst3", plugins() / "../../../../outside/Pellin.vst3",
                                  plugins() / "Linked/Pellin.vst3", root, fs::path("relative/Pellin.vst3")}) {
    auto outcome = remove({plugins() / "VST3/Pellin.vst3", outside});
    EXPECT_EQ(outcome.status, 1) << outside;
    EXPECT_EQ(outcome.err, "execution error: " + outside.string() + " is outside the host root. (1)\n");
  }
  EXPECT_TRUE(fs::exists(top / "outside/Pellin.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(plugins() / "VST3/Pellin.vst3/Contents/Info.plist"));
}

}  // namespace
