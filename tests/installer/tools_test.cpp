// The pieces the pipelines share, on real files: the package and bundle search, the product
// look-up, tree removal, the system Installer route's stamps and completion rule, and the fixed
// commands and removal script.
#include "installer/install.hpp"
#include "installer/reclaim.hpp"
#include "installer/system_installer.hpp"
#include "installer/tools.hpp"
#include "installer/uninstall.hpp"

#include "catalog/temp_home.hpp"
#include "host/owner.hpp"
#include "host/system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

namespace fs = std::filesystem;
using installer::SystemBundleStamp;
using installer::SystemBundleStamps;

// Loose files go under dir_, while plugins() is the plug-in tree under root_ that the stamps read
// and that removal_arguments is expected to name.
class PipelineTools : public testing_support::TempHome {
 protected:
  // A bundle with a Contents/Info.plist carrying `version` (none: no property list at all).
  static void make_bundle(const fs::path& bundle, const std::optional<std::string>& version) {
    // Contents is made before the early return, so a bundle with no version is still a folder that
    // is found but has nothing readable.
    fs::create_directories(bundle / "Contents");
    if (!version) return;
    // Only CFBundleShortVersionString is written, the text that the stamps' version and the
    // expected release are compared with.
    write_file(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>" + *version + "</string></dict></plist>\n");
  }
  fs::path plugins() const { return root_ / "Library/Audio/Plug-Ins"; }
};

// find_files appends to the given list each entry whose extension is exactly the one asked, file
// or folder, and does not search inside a match. Here that adds a/Product.pkg and b/c/Folder.pkg,
// while Upper.PKG (case), notes.pkg.txt (extension), Inner.pkg and Other.pkg (inside a match), the
// FIFO and everything reached through a link are left out.
TEST_F(PipelineTools, FindFilesCountsEachMatchOnceAndStaysInTheTree) {
  const fs::path image = dir_ / "image";
  write_file(image / "a/Product.pkg", "flat");
  fs::create_directories(image / "b/c/Folder.pkg/Contents/Inner.pkg");  // a package that is a folder
  write_file(image / "b/c/Folder.pkg/Contents/Other.pkg", "inside a match: not searched");
  write_file(image / "Upper.PKG", "other case");
  write_file(image / "notes.pkg.txt", "other extension");
  write_file(dir_ / "outside/Elsewhere.pkg", "outside the tree");
  fs::create_directory_symlink(dir_ / "outside", image / "linked");
  // A link to nothing must be passed over rather than end the search with an error.
  fs::create_symlink(dir_ / "missing", image / "dangling");
  // Links named as matches lead out of the tree: neither taken nor followed; nor is a FIFO.
  fs::create_symlink(dir_ / "outside/Elsewhere.pkg", image / "Linked.pkg");
  fs::create_directory_symlink(dir_ / "outside", image / "b/LinkedFolder.pkg");
  ASSERT_EQ(::mkfifo((image / "Pipe.pkg").c_str(), 0600), 0);

  std::vector<fs::path> found{dir_ / "kept.pkg"};  // the list is extended, not replaced
  ASSERT_TRUE(installer::find_files(image, "pkg", found).has_value());
  const std::set<fs::path> got(found.begin(), found.end());
  EXPECT_EQ(got, (std::set<fs::path>{dir_ / "kept.pkg", image / "a/Product.pkg", image / "b/c/Folder.pkg"}));
  // The set compares contents; the size also shows that no path was appended twice.
  EXPECT_EQ(found.size(), 3u);

  struct Case {
    fs::path folder;
    std::string error;
  } failures[] = {
      {dir_ / "nothing-here", "Could not inspect the installer: No such file or directory"},
      {image / "a/Product.pkg", "Could not inspect the installer: Not a directory"},
  };
  // A root that is missing or is a plain file fails with the system's text after a fixed prefix.
  for (const auto& c : failures) {
    std::vector<fs::path> none;
    EXPECT_EQ(installer::find_files(c.folder, "pkg", none), std::unexpected(c.error)) << c.folder;
  }
}

// Ids are compared exactly and the first match wins, so of the two kelvo.pellin entries the one
// named first is returned; a change of case, a trailing space, an empty id or a mere prefix all
// miss with the same message.
TEST_F(PipelineTools, ProductByIdTakesTheFirstExactMatch) {
  std::vector<catalog::CatalogProduct> products(3);
  products[0].id = "kelvo.ondrail";
  products[1].id = "kelvo.pellin";
  products[1].name = "first";
  products[2].id = "kelvo.pellin";
  products[2].name = "second";
  EXPECT_EQ(installer::product_by_id(products, "kelvo.pellin")->name, "first");
  for (const char* id : {"kelvo.Pellin", "kelvo.pellin ", "", "kelvo"}) {
    EXPECT_EQ(installer::product_by_id(products, id).error(),
              "This product is not available in the current catalogue.") << id;
  }
}

TEST_F(PipelineTools, RemoveTreeTakesFoldersAndLinksButNoPlainFile) {
  make_bundle(dir_ / "Target.vst3", "1.0");
  fs::create_directory_symlink(dir_ / "Target.vst3", dir_ / "Link.vst3");
  write_file(dir_ / "Plain.vst3", "a file");

  // The link itself goes; symlink_status is asked because exists() would follow the link to the
  // target, which must stay.
  EXPECT_TRUE(installer::remove_tree(dir_ / "Link.vst3").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Link.vst3")));
  EXPECT_TRUE(fs::exists(dir_ / "Target.vst3/Contents/Info.plist"));  // the link's target stays
  EXPECT_TRUE(installer::remove_tree(dir_ / "Target.vst3").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "Target.vst3"));
  // A plain file is refused with the system's text and left in place, although its name ends in
  // .vst3.
  EXPECT_EQ(installer::remove_tree(dir_ / "Plain.vst3"), std::unexpected(std::string("Not a directory")));
  EXPECT_TRUE(fs::exists(dir_ / "Plain.vst3"));
}

TEST_F(PipelineTools, StampsTakeTheFirstBundleFolderOfEachChosenFormat) {
  const std::vector<std::string> pellin{"Pellin", "PELLIN"};
  make_bundle(plugins() / "Components/PELLIN.component", "1.5.0");
  make_bundle(plugins() / "VST3/Pellin.vst3", std::nullopt);  // decides, although unreadable
  make_bundle(plugins() / "VST3/PELLIN.vst3", "1.5.0");

  // With AU and VST3 both chosen there is one entry per format, AU first. For AU, Pellin.component
  // is absent so PELLIN.component decides with 1.5.0; for VST3, Pellin.vst3 comes first and
  // decides with no value, although PELLIN.vst3 could be read.
  const auto stamps = installer::selected_system_bundles(plugins(), pellin, true, true);
  ASSERT_EQ(stamps.size(), 2u);
  ASSERT_TRUE(stamps[0].has_value());
  EXPECT_EQ(stamps[0]->version, "1.5.0");
  struct stat record {};
  // The stamp keeps the inode of the Info.plist, which tells a file written anew from one left
  // untouched.
  ASSERT_EQ(::stat((plugins() / "Components/PELLIN.component/Contents/Info.plist").c_str(), &record), 0);
  EXPECT_EQ(stamps[0]->inode, record.st_ino);
  EXPECT_FALSE(stamps[1].has_value());

  EXPECT_EQ(installer::selected_system_bundles(plugins(), pellin, false, true).size(), 1u);
  EXPECT_TRUE(installer::selected_system_bundles(plugins(), pellin, false, false).empty());
  const auto only_vst3 = installer::selected_system_bundles(plugins(), {"Quilem"}, false, true);
  ASSERT_EQ(only_vst3.size(), 1u);
  EXPECT_FALSE(only_vst3[0].has_value());
}

TEST_F(PipelineTools, AnInstallCountsOnlyWhenSomethingChangedAndEverythingIsAtTheRelease) {
  const fs::path au = plugins() / "Components/Quilem.component";
  const fs::path vst3 = plugins() / "VST3/Quilem.vst3";
  const auto stamps = [&] { return installer::selected_system_bundles(plugins(), {"Quilem"}, true, true); };
  make_bundle(vst3, "0.1.0");
  const SystemBundleStamps nothing = stamps();  // AU absent, VST3 already at the release
  const SystemBundleStamps untouched = stamps();
  make_bundle(au, "0.1.0");
  const SystemBundleStamps au_installed = stamps();
  make_bundle(au, "0.1");
  const SystemBundleStamps other_form = stamps();  // the release named with fewer components
  // The same release written again: a new Info.plist file (a new inode) with the same version.
  make_bundle(dir_ / "New.component", "0.1.0");
  fs::rename(dir_ / "New.component/Contents/Info.plist", au / "Contents/Info.plist");
  const SystemBundleStamps rewritten = stamps();
  const SystemBundleStamps rewritten_untouched = stamps();
  make_bundle(au, "0.1.0.0");
  const SystemBundleStamps more_components = stamps();
  fs::remove_all(vst3);
  const SystemBundleStamps vst3_missing = stamps();

  struct Case {
    const char* name;
    const SystemBundleStamps& before;
    const SystemBundleStamps& after;
    bool completed;
  } cases[] = {
      {"nothing changed", nothing, untouched, false},
      {"two empty lists", SystemBundleStamps{}, SystemBundleStamps{}, false},
      {"only AU installed, VST3 already at the release", nothing, au_installed, true},
      {"release in another form", nothing, other_form, false},
      {"same release rewritten", au_installed, rewritten, true},
      {"same release left untouched", rewritten, rewritten_untouched, false},
      {"release with more components", rewritten, more_components, false},
      {"a chosen bundle is missing after", au_installed, vst3_missing, false},
      {"lists of another length", SystemBundleStamps{std::nullopt}, au_installed, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer::system_install_completed(c.before, c.after, "0.1.0"), c.completed) << c.name;
  }
  // The rename did give a new inode, so the rewritten case turns on the inode alone.
  EXPECT_NE(au_installed[0]->inode, rewritten[0]->inode);
}

// open is run with -n (a new instance) and -W (wait until it quits), and the package path stays
// one argument, spaces and all.
TEST_F(PipelineTools, FixedCommandsAndTheRemovalScript) {
  EXPECT_EQ(installer::system_installer_command("/Volumes/Kelvo Tesk x/Pellin.pkg"),
            (installer::Command{"/usr/bin/open",
                                {"-n", "-W", "-a", "/System/Library/CoreServices/Installer.app",
                                 "/Volumes/Kelvo Tesk x/Pellin.pkg"}}));

  // Size and line count pin the script's text: six line breaks and none at its end.
  EXPECT_EQ(installer::REMOVAL_SCRIPT.size(), 373u);
  EXPECT_EQ(std::count(installer::REMOVAL_SCRIPT.begin(), installer::REMOVAL_SCRIPT.end(), '\n'), 6);
  EXPECT_FALSE(installer::REMOVAL_SCRIPT.ends_with('\n'));

  // Each bundle path is followed by the identity of the folder it lies in.
  const fs::path p = plugins();
  fs::create_directories(p / "Components");
  fs::create_directories(p / "VST3");
  // A folder's identity is its device and inode from stat, joined by a colon.
  auto identity = [](const fs::path& folder) {
    struct stat st{};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const std::string au = identity(p / "Components"), vst3 = identity(p / "VST3");
  // For each name in the order given comes the AU path with the Components identity, then the VST3
  // path with the VST3 identity, all after -e and the script.
  const auto args = installer::removal_arguments({"Pellin", "PELLIN"});
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"-e", std::string(installer::REMOVAL_SCRIPT),
                                             p / "Components/Pellin.component", au, p / "VST3/Pellin.vst3", vst3,
                                             p / "Components/PELLIN.component", au, p / "VST3/PELLIN.vst3", vst3}));
  // A folder that is not there holds nothing to remove; one reached through a link is refused.
  fs::remove(p / "Components");
  EXPECT_EQ(installer::removal_arguments({"Pellin"}),
            (std::vector<std::string>{"-e", std::string(installer::REMOVAL_SCRIPT), p / "VST3/Pellin.vst3", vst3}));
  // VST3 is now a link to a folder elsewhere: the whole call fails with the system's text instead
  // of leaving that pair out.
  fs::rename(p / "VST3", dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", p / "VST3");
  EXPECT_EQ(installer::removal_arguments({"Pellin"}),
            std::unexpected(std::string("macOS could not remove the selected Kelvo product: Too many levels of symbolic links")));
}

// Each call gives a new point under root_/Volumes, named "Kelvo Tesk " (11 characters) and a
// 36-character lowercase UUID; in its xxxxxxxx-xxxx-4xxx form the first hyphen sits at index 8 and
// the version digit at index 14.
TEST_F(PipelineTools, EveryInstallMountsAtAFreshPointUnderVolumes) {
  const fs::path first = installer::fresh_mount_point();
  const fs::path second = installer::fresh_mount_point();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), root_ / "Volumes");
  const std::string name = first.filename();
  ASSERT_EQ(name.size(), std::string("Kelvo Tesk ").size() + 36);
  EXPECT_TRUE(name.starts_with("Kelvo Tesk "));
  const std::string uuid = name.substr(11);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');  // version 4
  EXPECT_TRUE(std::none_of(uuid.begin(), uuid.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

// Only the images of installs are taken from the system's report, each with the process that
// attached it; an image mounted elsewhere or under another name is none of the application's.
TEST_F(PipelineTools, InstallImagesAreReadFromTheReportOfAttachedImages) {
  const std::string volumes = host::system_path("/Volumes").string();
  const std::string ours = volumes + "/Kelvo Tesk 0f6e2c4a-1b2c-4d3e-8f90-a1b2c3d4e5f6";
  const std::string info = "framework       : 671\n"
                           "================================================\n"
                           "image-path      : /a.dmg\n"
                           "process ID      : 4321\n"
                           "/dev/disk9s1\tISO 9660\t" + ours + "\n"
                           "================================================\n"
                           "image-path      : /b.dmg\n"
                           "process ID      : 99\n"
                           "/dev/disk9s1\tISO 9660\t" + volumes + "/Kelvo Tesk backup\n"
                           "/dev/disk9s2\tISO 9660\t/elsewhere/Kelvo Tesk 0f6e2c4a-1b2c-4d3e-8f90-a1b2c3d4e5f6\n"
                           "================================================\n"
                           "/dev/disk9s3\tISO 9660\t" + volumes + "/Kelvo Tesk 0F6E2C4A-1B2C-4D3E-8F90-A1B2C3D4E5F6\n";
  // Only a.dmg is taken, with process 4321: b.dmg's points are named "backup" or lie outside
  // /Volumes, and the last point has uppercase hex and no process line.
  EXPECT_EQ(installer::install_images(info), (std::vector<installer::AttachedImage>{{ours, 4321}}));
}

// The start time of the process that attached an image comes with it where the report gives it; an
// image counts as a running process's only while that very process runs: not init, not a process
// that has the id now but started at another time.
TEST_F(PipelineTools, AnImageIsARunningProcesssOnlyWhileThatProcessRuns) {
  const std::string point = host::system_path("/Volumes").string() + "/Kelvo Tesk 0f6e2c4a-1b2c-4d3e-8f90-a1b2c3d4e5f6";
  const std::string info = "framework       : 671\n"
                           "================================================\n"
                           "process ID      : 4321\n"
                           "process start   : 98765\n"
                           "/dev/disk9s1\tISO 9660\t" + point + "\n";
  // A "process start" line fills the third field; the earlier report had none, so its image was
  // expected with the start left at its default.
  EXPECT_EQ(installer::install_images(info), (std::vector<installer::AttachedImage>{{point, 4321, 98765}}));

  const host::ProcessOwner self = host::this_process();
  struct Case {
    installer::AttachedImage image;
    bool running;
  } cases[] = {
      {{point, self.pid, self.started}, true},
      {{point, self.pid, 0}, true},  // a report without start times: the id alone
      {{point, self.pid, self.started + 1}, false},
      {{point, 1, 0}, false},
      {{point, 0, 0}, false},
  };
  // Running means a live id other than init (1) or 0 and, when a start time is known, a process
  // that started at that time; a start of 0 falls back to the id alone.
  for (const auto& c : cases) EXPECT_EQ(installer::attached_by_running_process(c.image), c.running) << c.image.process;
}

}  // namespace
