// Installs and removals under faults, end to end: a full custom folder and a full plug-in folder
// (small tmpfs mounts), the helper killed in the middle of a removal and of its install, and plug-in
// folders replaced by links. Whatever happens, a bundle is whole or absent, nothing outside the
// plug-in folders is removed, nothing of a killed run outlives the next request, and the next
// install and removal succeed.
#include "support.hpp"

#include <sstream>

#include "installer/install.hpp"

#include <signal.h>
#include <sys/mount.h>

namespace {

using namespace pipeline_test;

constexpr const char* STOPPED = "The Kelvo Tesk installer service stopped responding.";

class Faults : public Mac {
 protected:
  void TearDown() override {
    for (const auto& point : mounts_) ::umount2(point.c_str(), MNT_DETACH);
    mounts_.clear();
    Mac::TearDown();
  }

  // A small tmpfs at `folder`; false where this process may not mount (the test is then skipped).
  bool mount_small(const fs::path& folder) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    mounts_.push_back(folder);
    return true;
  }
  // Takes every free byte of the file system of `folder`.
  static void fill(const fs::path& folder) {
    std::FILE* out = std::fopen((folder / ".filler").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
    for (int i = 0; i < 64; ++i) write_file(folder / (".small" + std::to_string(i)), "");  // the last inodes
  }

  // Every file beneath `bundle` with its size, or nothing when the bundle is absent.
  static std::map<std::string, std::uintmax_t> tree(const fs::path& bundle) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
      files[fs::relative(it->path(), bundle).string()] = it->is_regular_file() ? it->file_size() : 0;
    }
    return files;
  }
  // The hidden entries an interrupted write or removal would leave in a plug-in folder.
  static std::vector<std::string> hidden(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : entries(folder)) {
      const std::string name = entry.filename().string();
      if (name.starts_with(".kelvo-tesk-")) names.push_back(name);
    }
    return names;
  }

  // The helper's process, found by its executable: the sealed copy of the helper's program that this
  // test's launchd stand-in started.
  std::optional<pid_t> helper_pid() const {
    const fs::path helper = bundle_ / "Contents/Resources/KelvoTeskInstallerHelper";
    const std::string copy = "/memfd:" + helper.filename().string() + " (deleted)";
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
      if (exe == helper) return std::stoi(name);
      if (exe != copy || !launchd_) continue;
      const std::string stat = read_file(it->path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == launchd_->pid()) return std::stoi(name);
    }
    return std::nullopt;
  }
  // After a kill the launchd stand-in, as launchd does, starts the helper again only 10 s after its
  // last start; a fresh one (as after a restart of the machine) starts it at the next request.
  void restart_launchd() {
    launchd_->terminate();
    EXPECT_EQ(launchd_->wait(), 0);
    launchd_.reset();
    const fs::path log = root_ / "private/var/log/kelvo-launchd.log";
    const auto ready = [&] {
      const std::string text = read_file(log);
      std::size_t count = 0;
      for (auto at = text.find("ready"); at != std::string::npos; at = text.find("ready", at + 1)) ++count;
      return count;
    };
    const std::size_t before = ready();
    launchd_.emplace(std::vector<std::string>{KELVO_LAUNCHD_EXE});
    ASSERT_TRUE(helper_test::eventually([&] { return ready() > before; }));
  }

  // A bundle of `files` files in `folders` folders, as a large plug-in is.
  static void make_large_bundle(const fs::path& bundle, int folders, int files) {
    write_file(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>1.0.0</string></dict></plist>\n");
    for (int f = 0; f < files; ++f) {
      write_file(bundle / "Contents/Resources" / std::to_string(f % folders) / std::to_string(f), "sample");
    }
  }

  std::vector<fs::path> mounts_;
};

// A full folder leaves the old bundle whole, or no bundle when there was none: never a cut-off one
// counted as installed; the settings file is untouched.
TEST_F(Faults, AFullFolderLeavesTheOldBundleWholeOrNone) {
  enum class Where { Custom, Plugins, HelperTemporary };
  struct Case {
    std::string name;
    Where where;
    bool installed;  // a bundle of an earlier install is there
    std::string error;
  };
  const std::string no_space = "Could not copy the VST3 bundle to the custom directory: ditto: ";
  const std::string not_installed = "macOS could not install the selected Kelvo product.";
  const Case cases[] = {
      {"custom folder, earlier copy", Where::Custom, true, no_space},
      {"custom folder, first copy", Where::Custom, false, no_space},
      {"plug-in folder, earlier install", Where::Plugins, true, not_installed},
      {"plug-in folder, first install", Where::Plugins, false, not_installed},
      // Told as what it is, not as a package in a forbidden place.
      {"helper's temporary folder", Where::HelperTemporary, true,
       "The installer package could not be copied for installation: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const fs::path folder = c.where == Where::Custom    ? home_ / "Custom VST3"
                            : c.where == Where::Plugins ? plugins("Components")
                                                        : root_ / "private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T";
    if (!mount_small(folder)) GTEST_SKIP() << "no tmpfs can be mounted here";
    const bool custom = c.where == Where::Custom;
    if (custom) save_settings(true, false, folder.string());
    else save_settings(false, true);
    if (!custom) enable_service();
    cache_catalogue();
    const fs::path bundle = custom ? folder / "Quilem.vst3" : plugins("Components/Quilem.component");
    if (c.installed) {
      const Outcome first = install("kelvo.quilem");
      ASSERT_TRUE(first.answer.has_value()) << first.error();
    }
    const auto before = tree(bundle);
    const std::string settings = read_file(*paths::settings_file());
    fill(folder);

    const Outcome outcome = install("kelvo.quilem");
    ASSERT_TRUE(outcome.rejected.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    if (custom) {
      EXPECT_TRUE(outcome.error().ends_with("No space left on device")) << outcome.error();
    }
    EXPECT_EQ(tree(bundle), before);
    EXPECT_EQ(fs::exists(bundle), c.installed);
    EXPECT_EQ(hidden(folder), std::vector<std::string>{});
    EXPECT_EQ(read_file(*paths::settings_file()), settings);
    expect_nothing_left();
  }
}

// The helper killed while it removes a large bundle: the bundle is whole or gone under its name,
// what the kill left is removed by the next request, and that removal completes.
TEST_F(Faults, TheHelperKilledDuringARemovalLeavesEachBundleWholeOrGone) {
  constexpr int FILES = 4000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    SetUp();
    enable_service();
    save_settings(true, true);
    const fs::path component = plugins("Components/Pellin.component");
    const fs::path vst3 = plugins("VST3/Pellin.vst3");
    make_large_bundle(component, 40, FILES);
    make_large_bundle(vst3, 40, FILES);
    const auto whole = tree(component);

    auto client = start_client({"uninstall", "kelvo.pellin", "0"});
    // Killed as soon as the removal has visibly begun: later in each round.
    ASSERT_TRUE(helper_test::eventually([&] {
      const bool begun = !hidden(plugins("Components")).empty() || !fs::exists(component);
      return begun && (round == 0 || !hidden(plugins("VST3")).empty() || !fs::exists(vst3));
    }));
    const auto pid = helper_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    const std::string answer = final_line(client);

    for (const auto& bundle : {component, vst3}) {
      if (fs::exists(bundle)) {
        EXPECT_EQ(tree(bundle).size(), whole.size()) << bundle << " cut off";
      }
    }
    if (answer.starts_with("rejected")) {
      EXPECT_EQ(answer, std::string("rejected\t") + STOPPED);
    }
    restart_launchd();
    const Outcome again = uninstall("kelvo.pellin");
    ASSERT_TRUE(again.answer.has_value()) << again.error();
    EXPECT_TRUE(entries(plugins("Components")).empty());
    EXPECT_TRUE(entries(plugins("VST3")).empty());
  }
}

// The helper killed while the installer tool runs: the tool dies with it, so the application's
// "stopped responding" is the truth and nothing is installed afterwards; the next request removes
// the staged package, and the next install and removal succeed.
TEST_F(Faults, TheHelperKilledDuringItsInstallTakesTheInstallerWithIt) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    SetUp();
    enable_service();
    save_settings(true, true);
    cache_catalogue();
    const fs::path started = root_ / "installer.pid", go = root_ / "installer.go";
    wrap_tool("/usr/sbin/installer", "echo $$ > '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                                         "' ]; do sleep 0.02; done");
    auto client = start_client({"install", "kelvo.quilem"});
    ASSERT_TRUE(helper_test::eventually([&] { return !read_file(started).empty(); }));
    const pid_t installer = std::stoi(read_file(started));
    const auto helper = helper_pid();
    ASSERT_TRUE(helper.has_value());
    ::kill(*helper, SIGKILL);
    EXPECT_EQ(final_line(client), std::string("rejected\t") + STOPPED);
    EXPECT_TRUE(helper_test::eventually([&] { return ended(installer); })) << "the installer outlived the helper";
    write_file(go, "");  // an installer still running would now install
    if (!ended(installer)) ::kill(installer, SIGKILL);
    EXPECT_FALSE(fs::exists(plugins("Components/Quilem.component")));
    EXPECT_FALSE(fs::exists(plugins("VST3/Quilem.vst3")));
    expect_nothing_left();

    wrap_tool("/usr/sbin/installer", "");
    restart_launchd();
    const Outcome installed = install("kelvo.quilem");
    ASSERT_TRUE(installed.answer.has_value()) << installed.error();
    const fs::path staging = root_ / "private/var/folders/zz/zyxvpxvq6csfxvn_n0000000000000/T";
    EXPECT_TRUE(entries(staging).empty()) << "the killed request's staged package is left";
    const Outcome removed = uninstall("kelvo.quilem");
    ASSERT_TRUE(removed.answer.has_value()) << removed.error();
    EXPECT_TRUE(entries(plugins("Components")).empty());
    EXPECT_TRUE(entries(plugins("VST3")).empty());
  }
}

// The application killed while its image is mounted and its expansion folder exists, before and
// during the copy into the custom folder: the installed bundle stays whole, and after the next start
// nothing of the killed run is left (mount, mount record, expansion folder, downloaded installer,
// half-copied sibling); the next install and removal succeed.
TEST_F(Faults, TheApplicationKilledMidInstallLeavesNothingAfterItsNextStart) {
  const fs::path custom = home_ / "Custom VST3";
  const fs::path started = root_ / "tool.pid", go = root_ / "tool.go";
  const std::string hold = "echo $$ > '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                           "' ]; do sleep 0.02; done\nexit 1";
  for (const std::string stage : {"expanding", "copying", "expanding", "copying"}) {
    SCOPED_TRACE(stage);
    fs::remove(started);
    fs::remove(go);
    save_settings(true, false, custom.string());
    cache_catalogue();
    if (!fs::exists(custom / "Quilem.vst3")) {
      const Outcome first = install("kelvo.quilem");
      ASSERT_TRUE(first.answer.has_value()) << first.error();
    }
    const auto whole = tree(custom / "Quilem.vst3");
    // The copy's hidden sibling is begun, then the tool is held; so is the expansion.
    if (stage == "copying") wrap_tool("/usr/bin/ditto", "mkdir -p \"$2/Contents\"\n" + hold);
    else wrap_tool("/usr/sbin/pkgutil", "if [ \"$1\" = --expand-full ]; then\n" + hold + "\nfi");  // not the signature check

    auto client = start_client({"install", "kelvo.quilem"});
    ASSERT_TRUE(helper_test::eventually([&] { return !read_file(started).empty(); }));
    ASSERT_FALSE(entries(root_ / "Volumes").empty());
    ASSERT_FALSE(entries(temporary_).empty());
    ::kill(client.pid(), SIGKILL);
    client.wait();
    const pid_t tool = std::stoi(read_file(started));
    write_file(go, "");
    ASSERT_TRUE(helper_test::eventually([&] { return ended(tool); }));
    EXPECT_EQ(tree(custom / "Quilem.vst3"), whole);

    wrap_tool(stage == "copying" ? "/usr/bin/ditto" : "/usr/sbin/pkgutil", "");
    // The next start runs an operation on another product: what the killed run left goes all the same.
    write_file(root_ / "private/var/db/kelvo-standin/osascript-answers.json", json{{"administrator", true}}.dump());
    const Outcome other = uninstall("kelvo.ondrail");
    ASSERT_TRUE(other.answer.has_value()) << other.error();
    expect_nothing_left();
    EXPECT_EQ(read_file(mount_record()), "{}");
    const Outcome next = install("kelvo.quilem");
    ASSERT_TRUE(next.answer.has_value()) << next.error();
    expect_nothing_left();
    EXPECT_EQ(hidden(custom), std::vector<std::string>{});
    EXPECT_EQ(tree(custom / "Quilem.vst3"), whole);
  }
  const Outcome removed = uninstall("kelvo.quilem");
  ASSERT_TRUE(removed.answer.has_value()) << removed.error();
  EXPECT_TRUE(entries(custom).empty());
}

// A plug-in folder (or the folder above it) replaced by a link to a folder elsewhere: neither the
// helper nor the administrator route removes anything there, and both refuse with their removal text.
TEST_F(Faults, ARemovalNeverFollowsALinkedPluginFolder) {
  struct Case {
    std::string name;
    std::string linked;  // beneath Library/Audio
    bool helper;
    std::string error;
  };
  const std::string administrator = "macOS could not remove the selected Kelvo product: Too many levels of symbolic links";
  const Case cases[] = {
      {"VST3 linked, helper", "Plug-Ins/VST3", true, "The Kelvo product could not be removed."},
      {"Plug-Ins linked, helper", "Plug-Ins", true, "The Kelvo product could not be removed."},
      {"VST3 linked, administrator", "Plug-Ins/VST3", false, administrator},
      {"Plug-Ins linked, administrator", "Plug-Ins", false, administrator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    save_settings(true, true);
    if (c.helper) enable_service();
    write_file(root_ / "private/var/db/kelvo-standin/osascript-answers.json", json{{"administrator", true}}.dump());
    const fs::path victim = root_ / "victim";
    make_large_bundle(victim / "VST3/Ondrail.vst3", 1, 3);
    make_large_bundle(victim / "Components/Ondrail.component", 1, 3);
    make_large_bundle(plugins("Components/Ondrail.component"), 1, 3);
    const fs::path link = root_ / "Library/Audio" / c.linked;
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.linked == "Plug-Ins" ? victim : victim / "VST3", link);

    const Outcome outcome = uninstall("kelvo.ondrail");
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(fs::exists(victim / "VST3/Ondrail.vst3/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(victim / "Components/Ondrail.component/Contents/Info.plist"));
    // The genuine removal once the folder is a folder again.
    fs::remove(link);
    fs::create_directories(link);
    const Outcome genuine = uninstall("kelvo.ondrail");
    EXPECT_TRUE(genuine.answer.has_value()) << genuine.error();
    EXPECT_FALSE(fs::exists(plugins("Components/Ondrail.component")));
  }
}

}  // namespace
