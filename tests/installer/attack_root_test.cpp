// A local user against what runs with root's rights: `nobody`, who may write in the plug-in folders
// (the precondition the removal attacks use), replaces a plug-in folder by a link to a folder of
// root's before the application's install through the helper, or swaps one in while the removal with
// administrator rights waits for the password; and whoever starts the launchd stand-in hands it an
// environment of their own. After every row root's folder holds the same entries with the same
// bytes, modes and owners, and a genuine install and removal succeed in the same row.
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace pipeline_test;
using helper_test::AS_NOBODY;

constexpr const char* INSTALL_FAILED = "macOS could not install the selected Kelvo product.";
constexpr const char* REMOVAL_SWAPPED =
    "macOS could not remove the selected Kelvo product: execution error: The command exited with a non-zero status. "
    "(1)";
const std::set<std::string> LAUNCHD_ENVIRONMENT{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

class RootAttacks : public Mac {
 protected:
  void SetUp() override {
    Mac::SetUp();
    if (HasFatalFailure()) return;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Root's folder, laid out both like the Plug-Ins folder and like a format folder, so whichever
    // folder a link replaces, the product's bundles and a hidden sibling a sweep would take are there.
    for (const std::string inner : {"", "VST3/", "Components/"}) {
      decoy_file(inner + "Quilem.vst3/Contents/Info.plist", "root's vst3", 0600);
      decoy_file(inner + "Quilem.component/Contents/Info.plist", "root's component", 0600);
      decoy_file(inner + ".kelvo-tesk-99999999-Quilem.vst3-000000/kept", "a stale hidden sibling", 0644);
      decoy_file(inner + "secret", "root's secret", 0600);
    }
    before_ = decoy_state();
  }
  void decoy_file(const std::string& relative, const std::string& bytes, mode_t mode) {
    write_file(decoy() / relative, bytes);
    fs::permissions(decoy() / relative, static_cast<fs::perms>(mode));
  }
  fs::path decoy() const { return root_ / "decoy"; }

  // Every entry beneath root's folder: its type and mode, its owner, and its bytes.
  std::map<std::string, std::string> decoy_state() const {
    std::map<std::string, std::string> state;
    for (fs::recursive_directory_iterator it(decoy()), end; it != end; ++it) {
      struct stat st{};
      EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
      state[fs::relative(it->path(), decoy()).string()] =
          std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
          (S_ISREG(st.st_mode) ? read_file(it->path()) : std::string());
    }
    return state;
  }

  // The plug-in folders, made writable by `nobody` down from Library/Audio.
  void give_plugin_folders_to_nobody() {
    for (const char* folder : {"Library/Audio", "Library/Audio/Plug-Ins", "Library/Audio/Plug-Ins/Components",
                               "Library/Audio/Plug-Ins/VST3"}) {
      fs::create_directories(root_ / folder);
      ASSERT_EQ(::chown((root_ / folder).c_str(), 65534, 65534), 0);
    }
  }
  // `nobody` moves the folder `relative` (beneath Library/Audio) aside and puts a link to root's
  // folder in its place.
  void link_as_nobody(const std::string& relative) {
    const fs::path link = root_ / "Library/Audio" / relative;
    std::vector<std::string> argv = AS_NOBODY;
    for (const std::string part : {"/bin/sh", "-c", "mv \"$0\" \"$0.old\" && ln -s \"$1\" \"$0\""}) argv.push_back(part);
    argv.push_back(link.string());
    argv.push_back(decoy().string());
    ASSERT_EQ(helper_test::run(argv).status, 0);
    ASSERT_TRUE(fs::is_symlink(link));
  }
  // The folder is a folder again.
  void restore_folder(const std::string& relative) {
    const fs::path link = root_ / "Library/Audio" / relative;
    fs::remove(link);
    fs::rename(link.string() + ".old", link);
  }

  void expect_genuine_install() {
    const Outcome installed = install("kelvo.quilem");
    ASSERT_TRUE(installed.answer.has_value()) << installed.error();
    EXPECT_TRUE(fs::exists(plugins("VST3/Quilem.vst3/Contents/Info.plist")));
    EXPECT_TRUE(fs::exists(plugins("Components/Quilem.component/Contents/Info.plist")));
  }
  void expect_genuine_removal() {
    const Outcome removed = uninstall("kelvo.quilem");
    ASSERT_TRUE(removed.answer.has_value()) << removed.error();
    EXPECT_FALSE(fs::exists(plugins("VST3/Quilem.vst3")));
    EXPECT_FALSE(fs::exists(plugins("Components/Quilem.component")));
  }

  // Every run of the tool at `macos_path` is recorded: the program that started it, then the
  // environment it was started with.
  void record_runs(const std::string& macos_path) {
    const std::string file = "'" + records().string() + "'";
    wrap_tool(macos_path, "{ /bin/readlink /proc/$PPID/exe; /bin/cat /proc/$$/environ; echo; } >> " + file);
  }
  fs::path records() const { return root_ / "private/var/tool-runs"; }
  // The environments ("NAME=value" entries) of the recorded runs the helper started.
  std::vector<std::set<std::string>> helper_tool_environments() const {
    const fs::path helper = bundle_ / "Contents/Resources/KelvoTeskInstallerHelper";
    std::vector<std::set<std::string>> runs;
    std::istringstream lines(read_file(records()));
    for (std::string parent, environment; std::getline(lines, parent) && std::getline(lines, environment);) {
      // The helper runs from the sealed copy of its program that launchd checked and started.
      if (parent != helper.string() && parent != "/memfd:" + helper.filename().string() + " (deleted)") continue;
      std::set<std::string> entries;
      std::istringstream fields(environment);
      for (std::string entry; std::getline(fields, entry, '\0');) {
        if (!entry.empty()) entries.insert(entry);
      }
      runs.push_back(entries);
    }
    return runs;
  }

  std::map<std::string, std::string> before_;
};

TEST_F(RootAttacks, NothingWithRootsRightsIsLedIntoAnotherFolder) {
  struct Row {
    std::string name;
    std::string linked;  // beneath Library/Audio: replaced by a link before the install
    bool swap_during_password = false;
    bool starter_environment = false;
  };
  const Row rows[] = {
      {"install through a linked VST3 folder", "Plug-Ins/VST3"},
      {"install through a linked Components folder", "Plug-Ins/Components"},
      {"install through a linked Plug-Ins folder", "Plug-Ins"},
      {"administrator removal, VST3 swapped for a link while the password is asked", "Plug-Ins/VST3", true},
      {"the helper's tools, launchd started with the starter's environment", "", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    save_settings(true, true);
    cache_catalogue();

    if (row.swap_during_password) {
      // The bundles installed, then removed without the helper: the password dialog is held open
      // (its answer file is a FIFO the test writes once the link is in place).
      write_file(root_ / "private/var/db/kelvo-standin/osascript-answers.json", json{{"administrator", true}}.dump());
      enable_service();
      expect_genuine_install();
      ASSERT_TRUE(host::services::AppService::daemon(DAEMON_PLIST, bundle_).unregister_service().has_value());
      launchd_->terminate();
      EXPECT_EQ(launchd_->wait(), 0);
      launchd_.reset();
      give_plugin_folders_to_nobody();
      const fs::path answer = root_ / "private/var/db/kelvo-standin/osascript-answers.json";
      fs::remove(answer);
      ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
      auto removal = std::async(std::launch::async, [&] { return uninstall("kelvo.quilem"); });
      // Should the test end early, a writer that comes and goes lets a waiting osascript go on.
      struct Release {
        fs::path fifo;
        ~Release() {
          if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        }
      } release{answer};
      int writer = -1;
      ASSERT_TRUE(helper_test::eventually([&] {
        writer = ::open(answer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once osascript waits for it
        return writer >= 0;
      }));
      link_as_nobody(row.linked);
      const std::string allowed = json{{"administrator", true}}.dump();
      EXPECT_EQ(::write(writer, allowed.data(), allowed.size()), static_cast<ssize_t>(allowed.size()));
      ::close(writer);
      const Outcome outcome = removal.get();
      EXPECT_EQ(outcome.error(), REMOVAL_SWAPPED);
      EXPECT_EQ(decoy_state(), before_);
      restore_folder(row.linked);
      fs::remove(answer);
      write_file(answer, allowed);
      EXPECT_TRUE(fs::exists(plugins("VST3/Quilem.vst3/Contents/Info.plist")));
      expect_genuine_removal();
    } else if (row.starter_environment) {
      enable_service({"KELVO_STARTER_ONLY=1", "LD_LIBRARY_PATH=" + decoy().string(), "TMPDIR=" + decoy().string(),
                      "PATH=" + decoy().string() + ":/usr/bin:/bin", "HOME=" + decoy().string()});
      record_runs("/usr/sbin/pkgutil");
      record_runs("/usr/sbin/installer");
      expect_genuine_install();
      expect_genuine_removal();
      const auto runs = helper_tool_environments();
      EXPECT_EQ(runs.size(), 2u);  // the signature check and the install
      for (const auto& run : runs) {
        std::set<std::string> expected = LAUNCHD_ENVIRONMENT;
        expected.insert("KELVO_HOST_ROOT=" + root_.string());
        EXPECT_EQ(run, expected);
      }
      EXPECT_EQ(decoy_state(), before_);
    } else {
      enable_service();
      give_plugin_folders_to_nobody();
      link_as_nobody(row.linked);
      const Outcome outcome = install("kelvo.quilem");
      EXPECT_EQ(outcome.error(), INSTALL_FAILED);
      EXPECT_EQ(decoy_state(), before_);
      restore_folder(row.linked);
      expect_genuine_install();
      expect_genuine_removal();
    }
    EXPECT_EQ(decoy_state(), before_);
  }
}

}  // namespace
