// The helper's handling of one request, in process, against a temporary host root with the stand-in
// tools: admission, the package location rule, the signature check, the choice changes and removals.
#include "requests.hpp"

#include "support.hpp"

#include <plist/plist.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace helper_test;

class Requests : public HostRoot {
 protected:
  std::optional<std::string> handle(const helper::HelperRequest& request) {
    return helper::handle_request(request, [] { return std::optional<std::string>(TEAM); });
  }
  // Field order follows HelperRequest as used here: operation, product, package path, then the
  // Audio Unit, VST3 and standalone flags.
  static helper::HelperRequest install(std::string product, std::string package, bool au, bool vst3,
                                       bool standalone = false) {
    return {"install", std::move(product), std::move(package), au, vst3, standalone};
  }
  fs::path plugins(const std::string& name) { return root_ / "Library/Audio/Plug-Ins" / name; }
};

// The helper's error texts, compared in full against what handle returns.
constexpr const char* NOT_ALLOWED = "The requested product installation is not allowed.";
constexpr const char* LOCATION = "The installer package could not be read from a supported location.";
constexpr const char* TOO_LARGE = "The installer package is larger than any Kelvo Audio installer.";
constexpr const char* NOT_VERIFIED = "The installer package could not be verified as a Kelvo Audio package.";

TEST_F(Requests, AdmissionOfProductsAndFormats) {
  // The package is never looked at when admission fails, so a missing one shows admission passed.
  const std::string missing = (root_ / "private/tmp/none.pkg").string();
  struct Case {
    helper::HelperRequest request;
    const char* error;
  } cases[] = {
      {install("Ondrail", missing, false, false, false), NOT_ALLOWED},
      {install("Ondrail", missing, false, true, true), NOT_ALLOWED},
      {install("PELLIN", missing, true, true), NOT_ALLOWED},
      {install("pellin", missing, true, true), NOT_ALLOWED},
      {install("ZAVEL", missing, true, true), NOT_ALLOWED},
      {install("", missing, true, true), NOT_ALLOWED},
      {install("Pellin", missing, false, false, true), LOCATION},
      {install("Quilem", missing, false, true), LOCATION},
      {{"remove", "Pellin", "", true, true, false}, "The requested installer operation is not supported."},
      {{"", "Pellin", "", true, true, false}, "The requested installer operation is not supported."},
      {{"Install", "Pellin", missing, true, true, false}, "The requested installer operation is not supported."},
  };
  // Product and operation names must match exactly, so PELLIN, pellin, ZAVEL, an empty product,
  // remove, an empty operation and Install are all refused. Ondrail is refused both with no format
  // and when standalone is asked with VST3, while Pellin may ask for standalone alone. Requests
  // that pass admission go on to the location check and fail there because the file does not
  // exist. Each failure is labelled with its product.
  for (const auto& c : cases) EXPECT_EQ(handle(c.request), std::optional<std::string>(c.error)) << c.request.product;
}

// The accepted cases are files under private/tmp, also reached through the root's tmp link, and
// under Volumes; each path is judged after links and dot-dot parts are resolved, and the extension
// matches regardless of letter case, as Good.PKG shows.
TEST_F(Requests, PackageLocationIsCheckedOnTheResolvedPath) {
  const fs::path good = make_package("private/tmp/Good.PKG", "Pellin");
  make_package("Volumes/Pellin/Pellin.pkg", "Pellin");
  make_package("Users/tester/Downloads/Pellin.pkg", "Pellin");
  make_package("private/tmp/Pellin.zip", "Pellin");
  fs::create_directories(root_ / "private/tmp/Dir.pkg");
  // Escape.pkg lies in an accepted place but points out of it, and Inside.pkg lies outside but
  // points in; only the target decides.
  fs::create_symlink(root_ / "Users/tester/Downloads/Pellin.pkg", root_ / "Volumes/Pellin/Escape.pkg");
  fs::create_symlink(root_ / "Volumes/Pellin/Pellin.pkg", root_ / "Users/tester/Inside.pkg");
  const std::string r = root_.string();
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {r + "/tmp/Good.PKG", true},                                      // through /tmp -> private/tmp
      {r + "/Volumes/Pellin/Pellin.pkg", true},
      {r + "/Users/tester/Inside.pkg", true},                          // a link into an accepted place
      {r + "/private/tmp/../tmp/Good.PKG", true},
      {r + "/Users/tester/Downloads/Pellin.pkg", false},               // outside the accepted places
      {r + "/Volumes/Pellin/Escape.pkg", false},                       // a link out of them
      {r + "/Volumes/Pellin/../../Users/tester/Downloads/Pellin.pkg", false},
      {"tmp/Good.PKG", false},                                          // relative
      {"", false},
      {r + "/private/tmp/Pellin.zip", false},                           // extension
      {r + "/private/tmp/Dir.pkg", false},                              // a directory
      {r + "/private/tmp/Missing.pkg", false},
      {r + "/private/tmp/\xff.pkg", false},                             // not UTF-8
      {r + "/private/tmp/" + std::string(1100, 'a') + ".pkg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::resolve_package_location(c.path).has_value(), c.accepted) << c.path;
  // On success the canonical path is returned, so the path through tmp comes back in its
  // private/tmp form.
  EXPECT_EQ(helper::resolve_package_location(r + "/tmp/Good.PKG"), fs::canonical(good).string());
}

// A package file is read only when it is a regular file no larger than any installer: a FIFO is
// refused at once rather than waited on, and a signed package padded past the limit is neither read
// nor copied.
TEST_F(Requests, PackagesAreReadOnlyWhenRegularAndWithinTheLimit) {
  const fs::path fifo = root_ / "private/tmp/Pipe.pkg";
  // Nobody ever writes to this pipe, so opening it for reading would block; the call returning at
  // all shows it was refused without being read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(host::flatpkg::read_archive_file(fifo).has_value());

  const fs::path padded = make_package("private/tmp/Padded.pkg", "Quilem");
  ASSERT_TRUE(host::flatpkg::read_archive_file(padded).has_value());
  // Extending with truncate keeps the signed content and adds zero bytes up to one byte past the
  // limit.
  ASSERT_EQ(::truncate(padded.c_str(), static_cast<off_t>(host::flatpkg::PACKAGE_SIZE_LIMIT + 1)), 0);
  EXPECT_FALSE(host::flatpkg::read_archive_file(padded).has_value());
  // Refused for its size, not for its place: the location is fine.
  EXPECT_EQ(handle(install("Quilem", padded.string(), true, true)), std::optional<std::string>(TOO_LARGE));
  EXPECT_FALSE(fs::exists(plugins("VST3/Quilem.vst3")));
  // Nothing was staged, so the directory may not exist; absent or empty both pass.
  EXPECT_TRUE(!fs::exists(helper::temporary_directory()) || fs::is_empty(helper::temporary_directory()));
}

TEST_F(Requests, InstallsOnlyTheChosenFormatsOfASignedPackage) {
  const fs::path package = make_package("Volumes/Pellin/Pellin.pkg", "Pellin");
  // The first install asks for the Audio Unit only; the second asks for VST3 and standalone and
  // leaves the Component in place.
  EXPECT_EQ(handle(install("Pellin", package.string(), true, false)), std::nullopt);
  EXPECT_TRUE(fs::exists(plugins("Components/Pellin.component/Contents/Info.plist")));
  EXPECT_FALSE(fs::exists(plugins("VST3/Pellin.vst3")));  // on by default in the package, turned off
  EXPECT_FALSE(fs::exists(root_ / "Applications/Pellin.app"));
  EXPECT_TRUE(fs::is_empty(helper::temporary_directory()));  // the choice-changes file is gone

  EXPECT_EQ(handle(install("Pellin", package.string(), false, true, true)), std::nullopt);
  EXPECT_TRUE(fs::exists(plugins("VST3/Pellin.vst3/Contents/Info.plist")));
  EXPECT_TRUE(fs::exists(root_ / "Applications/Pellin.app/Contents/Info.plist"));
}

// A package on a disk of its own (another file system than the helper's folder) is copied as well.
TEST_F(Requests, InstallsAPackageFromAnotherFileSystem) {
  const fs::path disk = root_ / "Volumes/Disk";
  fs::create_directories(disk);
  // Mounting needs privileges the test run may lack, so the test is skipped rather than failed;
  // the guard below detaches the mount lazily when the test body ends, even if files are still
  // open.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "no file system can be mounted here";
  struct Unmount {
    fs::path disk;
    ~Unmount() { ::umount2(disk.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path package = make_package("Volumes/Disk/Ondrail.pkg", "Ondrail");
  EXPECT_EQ(handle(install("Ondrail", package.string(), false, true)), std::nullopt);
  EXPECT_TRUE(fs::exists(plugins("VST3/Ondrail.vst3/Contents/Info.plist")));
}

TEST_F(Requests, RefusesPackagesNotSignedByTheTeam) {
  struct Case {
    std::optional<std::string> signer;
    const char* name;
  } cases[] = {{std::nullopt, "Unsigned.pkg"}, {"other-installer", "Other.pkg"}, {"application", "AppCert.pkg"}};
  for (const auto& c : cases) {
    const fs::path package = make_package(std::string("private/tmp/") + c.name, "Quilem", c.signer);
    EXPECT_EQ(handle(install("Quilem", package.string(), true, true)), std::optional<std::string>(NOT_VERIFIED)) << c.name;
  }
  // A damaged signed package, and a package whose anchor the system does not trust.
  fs::path package = make_package("private/tmp/Quilem.pkg", "Quilem");
  // Without the trusted anchor even the team's package is refused; the anchor is copied back below
  // for the team checks.
  fs::remove(root_ / "System/Library/Keychains/anchors.pem");
  EXPECT_EQ(handle(install("Quilem", package.string(), true, true)), std::optional<std::string>(NOT_VERIFIED));
  EXPECT_FALSE(fs::exists(plugins("Components/Quilem.component")));
  // The helper's own team decides: another team's helper refuses the maker's package.
  fs::copy_file(SIGNING / "anchor.pem", root_ / "System/Library/Keychains/anchors.pem");
  // With the anchor restored, only the team lookup differs, and both lookups below refuse the same
  // package.
  auto other_team = helper::handle_request(install("Quilem", package.string(), true, true),
                                           [] { return std::optional<std::string>("OTHERTEAM1"); });
  EXPECT_EQ(other_team, std::optional<std::string>(NOT_VERIFIED));
  auto no_team = helper::handle_request(install("Quilem", package.string(), true, true),
                                        [] { return std::optional<std::string>(""); });
  EXPECT_EQ(no_team, std::optional<std::string>(NOT_VERIFIED));
}

TEST_F(Requests, ChoiceChangesTurnEveryFormatOnOrOff) {
  // The installer stand-in records nothing, so read what the helper hands it by replacing the tool.
  const fs::path record = root_ / "choices.plist";
  fs::remove(root_ / "usr/sbin/installer");
  // The script copies its second argument, the choice-changes file, to record and exits with 3, so
  // the helper reports a failed install while the file can still be read.
  write_file(root_ / "usr/sbin/installer", "#!/bin/sh\ncp \"$2\" '" + record.string() + "'\nexit 3\n");
  fs::permissions(root_ / "usr/sbin/installer", fs::perms::owner_all);
  const fs::path package = make_package("private/tmp/Ondrail.pkg", "Ondrail");
  EXPECT_EQ(handle(install("Ondrail", package.string(), false, true)),
            std::optional<std::string>("macOS could not install the selected Kelvo product."));
  std::string xml = read_file(record);
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  // One entry per format in the order Audio Unit, VST3, standalone, each with a choiceIdentifier
  // and an attributeSetting; the request asked for VST3 only, hence false, true, false.
  ASSERT_EQ(plist_array_get_size(root), 3u);
  const char* ids[] = {"choice_au", "choice_vst3", "choice_standalone"};
  const bool settings[] = {false, true, false};
  for (uint32_t i = 0; i < 3; ++i) {
    plist_t item = plist_array_get_item(root, i);
    char* id = nullptr;
    plist_get_string_val(plist_dict_get_item(item, "choiceIdentifier"), &id);
    EXPECT_STREQ(id, ids[i]);
    std::free(id);
    uint8_t on = 2;
    plist_get_bool_val(plist_dict_get_item(item, "attributeSetting"), &on);
    EXPECT_EQ(on != 0, settings[i]);
  }
  plist_free(root);
  EXPECT_TRUE(fs::is_empty(helper::temporary_directory()));  // deleted although the tool failed
}

TEST_F(Requests, RemovalsTakeEveryBundleOfTheProduct) {
  for (const char* p : {"Components/PELLIN.component/Contents", "VST3/PELLIN.vst3/Contents",
                        "Components/Pellin.component/Contents", "VST3/Pellin.vst3/Contents",
                        "VST3/Quilem.vst3/Contents"})
    fs::create_directories(plugins(p));
  // One removal of Pellin deletes both the PELLIN and Pellin spellings in Components and VST3 and
  // leaves Quilem alone; removing Ondrail, of which nothing is installed, still succeeds.
  EXPECT_EQ(handle({"uninstall", "Pellin", "", false, false, false}), std::nullopt);
  for (const char* p : {"Components/PELLIN.component", "VST3/PELLIN.vst3", "Components/Pellin.component", "VST3/Pellin.vst3"})
    EXPECT_FALSE(fs::exists(plugins(p))) << p;
  EXPECT_TRUE(fs::exists(plugins("VST3/Quilem.vst3")));
  EXPECT_EQ(handle({"uninstall", "Ondrail", "", false, false, false}), std::nullopt);  // nothing installed
  // The request's name itself must be written exactly, so PELLIN, an unknown name and lower-case
  // quilem are refused.
  for (const char* name : {"PELLIN", "ZAVEL", "quilem"})
    EXPECT_EQ(handle({"uninstall", name, "", false, false, false}),
              std::optional<std::string>("The requested product removal is not allowed."));

  // Standalone removal is accepted for Pellin but not for Quilem, and the Pellin request removes
  // Applications/PELLIN.app.
  fs::create_directories(root_ / "Applications/PELLIN.app/Contents");
  EXPECT_EQ(handle({"uninstallStandalone", "Quilem", "", false, false, false}),
            std::optional<std::string>("The requested standalone removal is not allowed."));
  EXPECT_EQ(handle({"uninstallStandalone", "Pellin", "", false, false, false}), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "Applications/PELLIN.app"));
}

// A link is followed only to decide whether the bundle exists: an existing one is removed without
// touching its target, and a dangling one counts as absent, so it stays and the request still
// succeeds.
TEST_F(Requests, RemovalFollowsALinkOnlyToDecideThatItExists) {
  fs::create_directories(root_ / "elsewhere/Quilem.vst3");
  fs::create_directories(plugins("VST3"));
  fs::create_symlink(root_ / "elsewhere/Quilem.vst3", plugins("VST3/Quilem.vst3"));
  fs::create_symlink(root_ / "elsewhere/gone", plugins("VST3/Ondrail.vst3"));
  EXPECT_EQ(handle({"uninstall", "Quilem", "", false, false, false}), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(plugins("VST3/Quilem.vst3")));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/Quilem.vst3"));  // the link went, not its target
  EXPECT_EQ(handle({"uninstall", "Ondrail", "", false, false, false}), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(plugins("VST3/Ondrail.vst3")));  // a dangling link does not exist
}

TEST_F(Requests, RunTaskCollectsAllOutputAndTheStatus) {
  // More than a pipe holds, on both streams, before the tool ends.
  auto big = helper::runTask("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; echo err >&2; exit 7"});
  EXPECT_EQ(big.status, 7);
  EXPECT_EQ(big.output.size(), 300004u);
  auto missing = helper::runTask(root_ / "usr/sbin/absent", {});
  // A program that cannot be started gives status -1 and still some text in output.
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(missing.output.empty());
  auto binary = helper::runTask("/bin/sh", {"-c", "printf '\\377'"});
  // A lone \377 byte from the tool yields empty output, not that byte.
  EXPECT_EQ(binary.output, "");
}

// decode_request accepts any XPC value: a non-dictionary gives nullopt, while in a dictionary a
// value of the wrong type, here a number for product and a string for audioUnit, reads as empty or
// false and unknown keys are ignored. make_reply turns an error text into ok false with the error,
// and nullopt into ok true alone.
TEST(RequestDecoding, MissingOrMistypedKeysReadAsEmptyOrFalse) {
  using host::xpc::Dictionary;
  EXPECT_FALSE(helper::decode_request(std::string("install")).has_value());
  EXPECT_FALSE(helper::decode_request(true).has_value());
  auto request = helper::decode_request(Dictionary{{"operation", std::string("install")},
                                                   {"product", std::int64_t{3}},
                                                   {"audioUnit", std::string("true")},
                                                   {"vst3", true},
                                                   {"extra", std::string("x")}});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "install");
  EXPECT_EQ(request->product, "");
  EXPECT_FALSE(request->audio_unit);
  EXPECT_TRUE(request->vst3);
  auto reply = helper::make_reply(std::string("bad"));
  EXPECT_EQ(reply, (Dictionary{{"ok", false}, {"error", std::string("bad")}}));
  EXPECT_EQ(helper::make_reply(std::nullopt), (Dictionary{{"ok", true}}));
}

}  // namespace

namespace {

using namespace helper_test;

// A second fixture on the same host root, for a package changed while it is being installed.
class StagedPackage : public HostRoot {};

// Swapping the package after it was checked changes nothing: the helper installs what it verified.
TEST_F(StagedPackage, ReplacingThePackageAfterTheCheckHasNoEffect) {
  const fs::path package = make_package("private/tmp/Ondrail.pkg", "Ondrail");
  const fs::path swapped = make_package("private/tmp/Other.pkg", "Ondrail", std::nullopt, "9.9.9");
  const fs::path pkgutil = root_ / "usr/sbin/pkgutil";
  fs::remove(pkgutil);
  write_file(pkgutil, "#!/bin/sh\ncp '" + swapped.string() + "' '" + package.string() + "'\nexec '" +
                          std::string(KELVO_STANDIN_EXE) + "' pkgutil \"$@\"\n");
  fs::permissions(pkgutil, fs::perms::owner_all);
  auto error = helper::handle_request({"install", "Ondrail", package.string(), false, true, false},
                                      [] { return std::optional<std::string>(TEAM); });
  EXPECT_EQ(error, std::nullopt);
  const std::string info = read_file(root_ / "Library/Audio/Plug-Ins/VST3/Ondrail.vst3/Contents/Info.plist");
  EXPECT_NE(info.find("<string>1.2.0</string>"), std::string::npos);
  EXPECT_EQ(read_file(package), read_file(swapped));  // the swap did happen
  EXPECT_TRUE(fs::is_empty(helper::temporary_directory()));
}

}  // namespace
