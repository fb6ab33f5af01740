// Installs and removals in the system plug-in folders killed part way: the helper, or the installer
// tool it runs, during an install; the Installer application on a Mac without the install service;
// the removal with administrator rights. Each tool is held (host/hold.hpp) with part of a bundle
// written or removed, which leaves a hidden entry in a system folder, and is then killed (or the
// helper that runs it is). The next run of the same route leaves no hidden entry of the killed one
// behind, even a run that installs nothing, and a genuine install or removal succeeds; a hidden entry
// of a run that still goes on stays.
#include "images.hpp"

#include "catalog/installed.hpp"
#include "host/beneath.hpp"

#include <signal.h>

#include <future>
#include <sstream>

namespace {

using namespace pipeline_test;

constexpr const char* NOT_CONFIRMED =
    "installer_not_completed: The selected formats were not confirmed after the macOS Installer closed.";

enum class Route { Helper, Installer, Removal };
enum class Victim { Tool, ItsParent };

class SystemLeftovers : public ImageMac {
 protected:
  void SetUp() override {
    ImageMac::SetUp();
    if (HasFatalFailure()) return;
    // At the catalogue's release, which the Installer route confirms.
    release_ = service_->installer("kelvo.quilem")->version;
    serve_large_quilem(release_);
    cache_catalogue();
    save_settings(true, false);
  }

  // The hidden entries in the system folders that installs write into.
  std::vector<fs::path> hidden_entries() const {
    std::vector<fs::path> found;
    for (const fs::path& folder : {plugins("Components"), plugins("VST3"), root_ / "Applications"})
      for (const auto& entry : entries(folder))
        if (entry.filename().string().starts_with(".kelvo-tesk-")) found.push_back(entry);
    return found;
  }

  // The stand-in at `macos_path` holds as `count` says (host/hold.hpp) when `held` is set; it is
  // started through a script of the test's, since the helper's tools get launchd's environment.
  void hold_tool(const std::string& macos_path, const std::string& count, const fs::path& held) {
    wrap_tool(macos_path, "KELVO_TEST_HOLD='kelvo-standin " + count + " " + held.string() + "'; export KELVO_TEST_HOLD");
  }
  void restore_tool(const std::string& macos_path) {
    const fs::path tool = root_ / macos_path.substr(1);
    fs::remove(tool);
    fs::create_symlink(KELVO_STANDIN_EXE, tool);
  }

  // An installed Quilem VST3 bundle of many files, for a removal to hold in.
  void install_large_bundle() {
    const fs::path bundle = plugins("VST3/Quilem.vst3");
    write_file(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>" + release_ + "</string></dict></plist>\n");
    for (int i = 0; i < 32; ++i) write_file(bundle / "Contents/Resources" / std::to_string(i), std::string(512, 'q'));
  }

  std::string release_;

  static pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
  }
};

TEST_F(SystemLeftovers, TheNextRunOfTheRouteSweepsWhatAKilledRunLeft) {
  struct Case {
    const char* name;
    Route route;
    const char* tool;   // the stand-in held, at its macOS path
    const char* count;  // where it holds: bytes written, or "removed:" entries removed
    Victim victim;
    const char* error;  // the killed operation's failure
  };
  const Case cases[] = {
      {"helper killed during an install", Route::Helper, "/usr/sbin/installer", "1048576", Victim::ItsParent,
       "The Kelvo Tesk installer service stopped responding."},
      {"installer tool killed during an install", Route::Helper, "/usr/sbin/installer", "1048576", Victim::Tool,
       "macOS could not install the selected Kelvo product."},
      {"Installer application killed", Route::Installer, "/usr/bin/open", "1048576", Victim::Tool, NOT_CONFIRMED},
      {"administrator removal killed midway", Route::Removal, "/usr/bin/osascript", "removed:16", Victim::Tool,
       "macOS could not remove the selected Kelvo product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    switch (c.route) {
      case Route::Helper:
        enable_service();
        ASSERT_FALSE(HasFatalFailure());
        break;
      case Route::Installer:
        set_version("12.6");
        answer_installer({{"action", "install"}});
        break;
      case Route::Removal:
        answer_osascript("approve");
        install_large_bundle();
        break;
    }
    const fs::path held = root_ / "held";
    hold_tool(c.tool, c.count, held);
    // Whatever happens below, a held tool is let go before the client is waited for.
    const auto release = [&] { write_file(held.string() + ".go", ""); };
    std::future<Outcome> killed = std::async(std::launch::async, [&] {
      return c.route == Route::Removal ? uninstall("kelvo.quilem") : install("kelvo.quilem");
    });
    if (!helper_test::eventually([&] { return !read_file(held).empty(); }, std::chrono::seconds(90))) {
      release();
      ADD_FAILURE() << c.tool << " never held";
      continue;
    }
    const pid_t tool = std::stoi(read_file(held));
    EXPECT_FALSE(hidden_entries().empty()) << "nothing under way in the system folders";
    const pid_t victim = c.victim == Victim::Tool ? tool : parent_of(tool);
    if (victim <= 1) {
      release();
      ADD_FAILURE() << "no process to kill";
      continue;
    }
    ::kill(victim, SIGKILL);
    EXPECT_TRUE(helper_test::eventually([&] { return ended(tool); })) << c.tool << " outlived " << victim;
    if (!ended(tool)) release();
    const Outcome outcome = killed.get();
    EXPECT_EQ(outcome.error(), c.error);
    restore_tool(c.tool);
    EXPECT_FALSE(hidden_entries().empty()) << "the killed run left nothing to sweep";
    // Work of a run that still goes on (this process's) is never swept.
    const fs::path live = plugins("VST3") / host::hidden_sibling_name("Quilem.vst3");
    fs::create_directories(live / "Contents");
    const std::vector<fs::path> only_live{live};

    // The next run of the route, first one that changes nothing where it can: the user quits the
    // Installer, the helper is asked to remove a product that is not installed.
    if (c.route == Route::Installer) {
      answer_installer({{"action", "cancel"}});
      EXPECT_EQ(install("kelvo.quilem").error(), NOT_CONFIRMED);
      EXPECT_EQ(hidden_entries(), only_live);
      answer_installer({{"action", "install"}});
    }
    if (c.route == Route::Helper) {
      const Outcome removal = uninstall("kelvo.ondrail");
      EXPECT_TRUE(removal.answer.has_value()) << removal.error();
      EXPECT_EQ(hidden_entries(), only_live);
    }
    const Outcome next = c.route == Route::Removal ? uninstall("kelvo.quilem") : install("kelvo.quilem");
    EXPECT_TRUE(next.answer.has_value()) << next.error();
    EXPECT_EQ(hidden_entries(), only_live);
    if (c.route == Route::Removal) {
      EXPECT_FALSE(fs::exists(plugins("VST3/Quilem.vst3")));
    } else {
      EXPECT_EQ(app::read_bundle_version(plugins("VST3/Quilem.vst3")), release_);
      EXPECT_TRUE(fs::exists(plugins("VST3/Quilem.vst3/Contents/Resources/31")));
    }
  }
}

}  // namespace
