// The helper process on its own: registration, the caller check, idle exit and start-up failures.
#include "helper_process.hpp"

#include "host/services/services.hpp"

namespace {

using namespace helper_test;

constexpr const char* PLIST = DAEMON_PLIST;

// An empty subclass of the fixture, so these tests share all of its set-up under their own name.
class Served : public HelperProcess {};

// The Login Items program of the root is replaced by a script that writes its root variable and
// its arguments, joined by a bar, to a file named opened beside itself; the expected content, the
// root followed by a bare bar, shows it ran under this root with no arguments.
TEST_F(HelperProcess, EnablingOpensTheLoginItemsWindowOfTheHost) {
  const fs::path window = root_ / "System/Applications/System Settings.app/Contents/MacOS/kelvo-login-items";
  write_file(window, "#!/bin/sh\nprintf '%s|%s\\n' \"$KELVO_HOST_ROOT\" \"$*\" > \"$(dirname \"$0\")/opened\"\n");
  // write_file creates the script through an ofstream, without execute bits, so owner rights are
  // added before the host can run it.
  fs::permissions(window, fs::perms::owner_all, fs::perm_options::add);
  start_launchd();  // which takes the registration
  EXPECT_EQ(client("enable").code, 4);  // registered; awaiting the approval given in that window
  // The window is opened apart from the client's reply, so the file is polled rather than read at
  // once.
  EXPECT_TRUE(eventually([&] { return read_file(window.parent_path() / "opened") == root_.string() + "|\n"; }));
}

TEST_F(Served, RegisterApproveInstallAndRemove) {
  start_launchd();
  EXPECT_EQ(client("status").code, 3);
  EXPECT_EQ(client("enable").code, 4);  // registered; Login Items opened for the approval
  EXPECT_EQ(host::services::login_items_openings(), 1);
  EXPECT_EQ(client("status").code, 4);
  EXPECT_EQ(client("enable").code, 4);  // awaiting approval: Login Items again, no new registration
  EXPECT_EQ(host::services::login_items_openings(), 2);
  ASSERT_EQ(run({KELVO_LOGIN_ITEMS_EXE, "approve", PLIST}).status, 0);
  EXPECT_EQ(client("status").code, 0);
  EXPECT_EQ(client("enable").code, 0);
  EXPECT_EQ(host::services::login_items_openings(), 2);
  // The installer socket file may appear only after the approval has been answered, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));

  const fs::path package = make_package("Volumes/Pellin/Pellin.pkg", "Pellin");
  // The three trailing flags choose formats; with only the first set, the Component lands and the
  // VST3 does not.
  Answer installed = client("install", "Pellin", package.string(), "1", "0", "0");
  EXPECT_EQ(installed.code, 0) << installed.text;
  EXPECT_TRUE(fs::exists(plugin("Components/Pellin.component/Contents/Info.plist")));
  EXPECT_FALSE(fs::exists(plugin("VST3/Pellin.vst3")));
  // The log must show that the installer service was started.
  EXPECT_NE(read_file(log_).find("started com.kelvoaudio.tesk.installer"), std::string::npos);

  // Signed with another identity, this package is refused with the verification text; the relative
  // path is refused by the location rule instead.
  const fs::path other = make_package("private/tmp/Quilem.pkg", "Quilem", "other-installer");
  Answer refused = client("install", "Quilem", other.string(), "1", "1", "0");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.text, "The installer package could not be verified as a Kelvo Audio package.");
  Answer relative = client("install", "Quilem", "tmp/Quilem.pkg", "1", "1", "0");
  EXPECT_EQ(relative.text, "The installer package could not be read from a supported location.");

  EXPECT_EQ(client("uninstall", "Pellin", "0").code, 0);
  EXPECT_FALSE(fs::exists(plugin("Components/Pellin.component")));
  // ZAVEL is not an accepted product name, so its removal is refused by name.
  EXPECT_EQ(client("uninstall", "ZAVEL", "0").text, "The requested product removal is not allowed.");
}

TEST_F(Served, OnlyTheTeamsApplicationIsAnswered) {
  start_launchd();
  enable();
  fs::create_directories(plugin("VST3/Quilem.vst3"));
  struct Case {
    const char* name;
    std::optional<std::string> identifier;
    std::string signer;
  } cases[] = {{"unsigned", std::nullopt, "application"},
               {"other-team", "com.kelvoaudio.tesk", "other-application"},
               {"other-id", "com.kelvoaudio.tesk.tool", "application"}};
  // The three copies of the client differ in one thing each: no signature, the right identifier
  // under another signer, or the right signer with another identifier. The helper answers none of
  // them, which the client reports as the service having stopped, and the plug-in stays; the
  // genuine client is still served afterwards.
  for (const auto& c : cases) {
    const fs::path impostor = root_ / "Applications" / (std::string(c.name) + ".app") / "Contents/MacOS/kelvo-tesk";
    place_program(KELVO_CLIENT_EXE, impostor, c.identifier, c.signer);
    Answer answer = client_at(impostor, {"uninstall", "Quilem", "0"});
    EXPECT_EQ(answer.code, 1) << c.name;
    EXPECT_EQ(answer.text, "The Kelvo Tesk installer service stopped responding.") << c.name;
    EXPECT_TRUE(fs::exists(plugin("VST3/Quilem.vst3"))) << c.name;
  }
  EXPECT_EQ(client("uninstall", "Quilem", "0").code, 0);  // the application itself is still served
  EXPECT_FALSE(fs::exists(plugin("VST3/Quilem.vst3")));
}

TEST_F(Served, AMessageThatIsNotADictionaryGetsNoReply) {
  start_launchd();
  enable();
  // Both messages expect a reply; the first answer to arrive is that of the second.
  EXPECT_EQ(client("not-a-dictionary").text, "second");
  EXPECT_EQ(client("uninstall", "Ondrail", "0").code, 0);
}

TEST_F(Served, OnMacOS12EverythingTakesTheOtherRoutes) {
  set_version("12.6");
  EXPECT_EQ(client("status").code, 5);
  EXPECT_EQ(client("enable").code, 5);
  EXPECT_TRUE(host::services::registrations().empty());
  Answer install = client("install", "Pellin", (root_ / "private/tmp/P.pkg").string(), "1", "1", "0");
  EXPECT_EQ(install.code, 2);
  EXPECT_EQ(install.text, "");
}

TEST_F(Served, AFailedRegistrationIsReportedWithTheSystemsText) {
  // A plain file where the registration database folder belongs makes registration fail; the text
  // begins with the system's error wording and status keeps the value it has before any enable.
  write_file(root_ / "private/var/db/com.apple.backgroundtaskmanagement", "not a folder");
  Answer answer = client("enable");
  EXPECT_EQ(answer.code, 1);
  EXPECT_EQ(answer.text.rfind("The operation couldn't be completed.", 0), 0u) << answer.text;
  EXPECT_EQ(client("status").code, 3);
}

// The helper started by hand (it then binds its socket itself).
TEST_F(Served, StartUpFailuresEndWithTheirStatus) {
  // Below 12 the helper exits with 2 at once, and an unsigned copy of it does the same even on
  // 13.0.
  set_version("11.7");
  EXPECT_EQ(run({helper_.string()}).status, 2);
  set_version("13.0");
  const fs::path unsigned_helper = root_ / "Applications/Bare.app/Contents/Resources/KelvoTeskInstallerHelper";
  place_program(KELVO_HELPER_EXE, unsigned_helper, std::nullopt);
  EXPECT_EQ(run({unsigned_helper.string()}).status, 2);
  fs::remove_all(root_ / "private/var/run/xpc");
  // Replacing the xpc folder with a file leaves nowhere to bind the socket, which ends the helper
  // with 1 rather than the 2 of the refusals above.
  write_file(root_ / "private/var/run/xpc", "not a folder");  // no socket can be made
  EXPECT_EQ(run({helper_.string()}).status, 1);
}

// Started by hand on 12.0, the helper binds its socket and serves; the hold client keeps its
// connection open until its input is closed.
TEST_F(Served, TheHelperServesFromMacOS12On) {
  set_version("12.0");
  Process helper(std::vector<std::string>{helper_.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));
  Process holder(std::vector<std::string>{client_.string(), "hold"});
  EXPECT_EQ(holder.read_line(), "held");  // a request was answered
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

// No client ever connects, so the helper ends by itself; it must neither end before 30 seconds nor
// take 45.
TEST_F(Served, IdleHelperEndsAfterThirtySeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({helper_.string()}).status, 0);
  const auto idle = std::chrono::steady_clock::now() - start;
  EXPECT_GE(idle, std::chrono::seconds(30));
  EXPECT_LT(idle, std::chrono::seconds(45));
}

// Had the first close started the idle clock, the helper would end about 30 - 3 = 27 seconds after
// the second close, failing the 29 second bound checked at the end.
TEST_F(Served, IdleTimeCountsFromTheLastClosedConnection) {
  Process helper(std::vector<std::string>{helper_.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "private/var/run/xpc/com.kelvoaudio.tesk.installer"); }));
  Process first(std::vector<std::string>{client_.string(), "hold"});
  Process second(std::vector<std::string>{client_.string(), "hold"});
  ASSERT_EQ(first.read_line(), "held");
  ASSERT_EQ(second.read_line(), "held");
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
  // Had the first close armed the exit, the helper would end 30 s from here; it must wait for the second.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The clock is read before the close: the helper can see the close only after it, so a busy
  // machine cannot shorten what is measured.
  const auto closed = std::chrono::steady_clock::now();
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(29));
}

}  // namespace
