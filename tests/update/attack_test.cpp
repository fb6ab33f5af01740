// The update framework against a hostile service: validly signed archives that hold an older or
// another version than the feed offers, a bundle without its signed executable or with more or other
// than its signature seals, a signature of another team or over no sealed program, members that are
// devices, FIFOs or links leading out, dangerous modes, and a feed announcing more than the
// downloads' cap. Nothing of them is installed or started; the genuine update still is.
#include "fixture.hpp"

namespace {

using namespace update_test;

// The archive's signature covers its bytes only: what it holds must be the version the feed
// offered, so a validly signed older bundle never takes the place of a newer one, and an
// installed version offered under a higher number is not reinstalled at every start.
TEST_F(Update, OnlyTheOfferedVersionIsInstalledNeverAnOlderOne) {
  struct Case {
    const char* name;
    const char* running;
    const char* feed;
    const char* archived;
  };
  const Case cases[] = {
      {"an older bundle offered as 99.0", "1.6.12", "99.0", "1.5.0"},
      {"a newer bundle offered under another number", "1.6.12", "99.0", "1.7.0"},
      {"the installed version offered as 99.0", "1.7.0", "99.0", "1.7.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(archive_of(c.archived), c.feed, 4, {}, c.running);
    expect_refused(std::string("the archive does not hold the offered version ") + c.feed);
  }
  // The genuine update of the same test still goes through.
  serve(archive_of("1.7.0"), "1.7.0");
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_install_update_on_quit", "install", "will_relaunch", "ended", "started 1.7.0"});
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// The new bundle must hold the program its Info.plist names, as a regular executable file signed by
// the application's own developer; otherwise the running bundle stays and nothing is started.
TEST_F(Update, ABundleWithoutItsSignedExecutableIsNeverSwappedIn) {
  const fs::path program = fs::path("Contents/MacOS") / EXECUTABLE;
  struct Case {
    const char* name;
    Signer signer;
    std::function<void(const fs::path&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"no executable", Signer::Own, [&](const fs::path& b) { fs::remove(b / program); },
       "the new bundle holds no executable"},
      {"executable is a link", Signer::Own,
       [&](const fs::path& b) {
         fs::remove(b / program);
         fs::create_symlink(APP_HOST, b / program);
       },
       "the new bundle holds no executable"},
      {"executable may not be run", Signer::Own,
       [&](const fs::path& b) { fs::permissions(b / program, fs::perms(0644)); }, "the new bundle holds no executable"},
      {"unsigned", Signer::None, {}, "the new version is not signed by the application's developer"},
      {"signed by another team", Signer::OtherTeam, {}, "the new version is not signed by the application's developer"},
      {"changed after signing", Signer::Own,
       [&](const fs::path& b) { std::ofstream(b / program, std::ios::binary | std::ios::app) << "changed"; },
       "the new version is not signed by the application's developer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(archive_of("1.7.0", c.signer, c.edit), "1.7.0");
    expect_refused(c.error);
  }
}

// Only files, folders and links that stay inside are unpacked; modes lose setuid, setgid, sticky and
// group or world write.
TEST_F(Update, DevicesFifosSocketsAndLinksOutAreRefusedAndModesMadeSafe) {
  const std::string inside = APP + "/Contents/Resources/";
  struct Case {
    const char* name;
    Extra member;
    const char* error;
  };
  const Case cases[] = {
      {"FIFO", {inside + "fifo", AE_IFIFO, 0644}, "the archive holds a device, FIFO or socket"},
      {"character device", {inside + "null", AE_IFCHR, 0666}, "the archive holds a device, FIFO or socket"},
      {"block device", {inside + "disk", AE_IFBLK, 0660}, "the archive holds a device, FIFO or socket"},
      {"link out with ..", {inside + "out", AE_IFLNK, 0777, "../../../elsewhere"},
       "the archive holds a link that leads out of the application"},
      {"absolute link", {inside + "passwd", AE_IFLNK, 0777, "/etc/passwd"},
       "the archive holds a link that leads out of the application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(archive_of("1.7.0", Signer::Own, {}, {}, {c.member}), "1.7.0");
    expect_refused(c.error);
  }

  // Dangerous modes are not refused but made safe; the update itself goes through.
  const std::map<std::string, unsigned> modes = {
      {inside + "payload-0.bin", 04777}, {inside + "payload-1.bin", 02666}, {APP + "/Contents/Resources", 01777},
      {APP + "/Contents/MacOS/" + EXECUTABLE, 06775}};
  serve(archive_of("1.7.0", Signer::Own, {}, modes), "1.7.0");
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_install_update_on_quit", "install", "will_relaunch", "ended", "started 1.7.0"});
  EXPECT_TRUE(snapshot(bundle()) == new_);
  for (const auto& [path, mode] : modes) {
    struct stat st{};
    ASSERT_EQ(::lstat((apps_ / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode & 0755) << path;
  }
  expect_no_leftovers();
}

// A new version is its whole sealed bundle: the genuine signed program does not vouch for a changed
// library, a relabelled Info.plist or a file its signature does not seal beside it. And links are
// judged where they really lead, through the links before them, whatever order the archive holds
// them in. The running bundle stays untouched; the genuine update still goes through.
TEST_F(Update, OnlyTheWholeSealedBundleIsInstalled) {
  const fs::path contents = "Contents";
  const std::string chain = APP + "/Contents/Resources/a/b/";
  const Extra leading = {chain + "l2", AE_IFLNK, 0777, "../../.."};  // to Contents: inside
  const Extra through = {chain + "x", AE_IFLNK, 0777, "l2/../../../outside"};  // through l2: outside
  struct Case {
    const char* name;
    const char* feed;
    std::function<void(const fs::path&)> edit;
    std::vector<Extra> extra;
    const char* error;
  };
  const std::string unsigned_error = "the new version is not signed by the application's developer";
  const std::string link_error = "the archive holds a link that leads out of the application";
  const Case cases[] = {
      {"a changed framework library beside the genuine program", "1.7.0",
       [&](const fs::path& b) {
         std::ofstream(b / contents / "Frameworks/KelvoUpdate.framework/KelvoUpdate", std::ios::binary | std::ios::app)
             << "changed";
       },
       {}, unsigned_error.c_str()},
      {"Info.plist relabelled 99.0", "99.0",
       [&](const fs::path& b) { write_file(b / contents / "Info.plist", info_plist("99.0", "https://127.0.0.1:1/unused")); },
       {}, unsigned_error.c_str()},
      {"an unsealed file in Contents", "1.7.0",
       [&](const fs::path& b) { write_file(b / contents / "Frameworks/KelvoUpdate.framework/Extra.so", "code"); }, {},
       unsigned_error.c_str()},
      {"an unsealed folder of code in Contents", "1.7.0",
       [&](const fs::path& b) { write_file(b / contents / "PlugIns/Extra.so", "code"); }, {}, unsigned_error.c_str()},
      {"an unsealed file beside Contents", "1.7.0", [&](const fs::path& b) { write_file(b / "extra", "code"); }, {},
       unsigned_error.c_str()},
      {"a sealed file missing", "1.7.0", [&](const fs::path& b) { fs::remove(b / contents / "Resources/payload-1.bin"); },
       {}, unsigned_error.c_str()},
      {"a sealed link retargeted", "1.7.0",
       [&](const fs::path& b) {
         fs::remove(b / contents / "Resources/current.bin");
         fs::create_symlink("payload-1.bin", b / contents / "Resources/current.bin");
       },
       {}, unsigned_error.c_str()},
      {"a file other than a signature among the signatures", "1.7.0",
       [&](const fs::path& b) { write_file(b / contents / "_CodeSignature/Extra.so", "code"); }, {},
       unsigned_error.c_str()},
      {"a link chain leading out", "1.7.0", {}, {leading, through}, link_error.c_str()},
      {"the same chain, its first link last", "1.7.0", {}, {through, leading}, link_error.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(archive_of("1.7.0", Signer::Own, c.edit, {}, c.extra), c.feed);
    expect_refused(c.error);
  }
  // An empty folder holds nothing to seal: the genuine bundle with one is installed.
  serve(archive_of("1.7.0", Signer::Own, [&](const fs::path& b) { fs::create_directories(b / contents / "PlugIns"); }),
        "1.7.0");
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_install_update_on_quit", "install", "will_relaunch", "ended", "started 1.7.0"});
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// The bundle's other programs are trusted by their own signatures (the helper is started as root by
// its own), so an update whose main program is the maker's may carry no signature but the maker's
// team's over a program it seals: not another team's signature over the genuine second program, not
// one named after no program, not one of the right team made for other bytes, not one over a sealed
// file nothing runs. The running bundle stays untouched; the genuine update still goes through.
TEST_F(Update, EverySignatureInAnUpdateIsTheApplicationTeamsOverAProgramItSeals) {
  const fs::path macos = "Contents/MacOS";
  const std::string refused = "the new version is not signed by the application's developer";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
  };
  const Case cases[] = {
      {"another team's signature over the genuine second program",
       [&](const fs::path& b) { sign(b / macos / APP_HOST, "other-application"); }},
      {"a signature of the right team for no sealed program",
       [&](const fs::path& b) {
         fs::copy_file(b / macos / APP_HOST, b / macos / "kelvo-ghost");
         sign(b / macos / "kelvo-ghost", "application");
         fs::remove(b / macos / "kelvo-ghost");
       }},
      {"a signature of the right team over other bytes under the second program's name",
       [&](const fs::path& b) {
         const fs::path program = b / macos / APP_HOST;
         fs::copy_file(program, b / "genuine");
         std::ofstream(program, std::ios::binary | std::ios::app) << "other bytes";
         sign(program, "application");
         fs::rename(b / "genuine", program);
       }},
      {"a signature of the right team over a sealed file nothing runs",
       [&](const fs::path& b) { sign(b / "Contents/Resources/payload-0.bin", "application"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(archive_of("1.7.0", Signer::Own, c.edit), "1.7.0");
    expect_refused(refused);
  }
  serve(archive_of("1.7.0"), "1.7.0");
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_install_update_on_quit", "install", "will_relaunch", "ended", "started 1.7.0"});
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// A feed announcing an archive past the downloads' cap is refused before anything is downloaded.
TEST_F(Update, AFeedPastTheDownloadsCapIsRefusedBeforeAnyDownload) {
  offer("1.6.13");
  const std::string signature = std::string(86, 'A') + "==";
  for (const std::uint64_t size : {std::uint64_t{1} << 30, std::uint64_t{536'870'913}, std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    const nlohmann::json feed = {{"version", "1.6.13"},
                                 {"url", service_->base_url() + "/updates/Kelvo-Tesk-1.6.13.tar.gz"},
                                 {"size", size},
                                 {"edSignature", signature}};
    service_->set_fault("update-feed", {{"body", feed.dump()}});
    const auto out = run_host({"background"});
    expect_in_order(out, {"may_perform_check 1", "did_abort_with_error The update feed is not valid.", "ended"});
    EXPECT_EQ(out.find("will_download_update"), std::string::npos) << out;
    EXPECT_EQ(service_->requests("update-archive"), 0u);
    EXPECT_TRUE(snapshot(bundle()) == old_);
    expect_no_leftovers();
  }
}

}  // namespace
