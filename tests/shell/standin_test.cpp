// The osascript stand-in's removal with administrator rights, answered by its answer file.
#include "installer/uninstall.hpp"
#include "runtime/process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The script exactly as the uninstall pipeline sends it.
const std::string REMOVAL_SCRIPT(installer::REMOVAL_SCRIPT);

// Two plug-ins to remove, one with an apostrophe in its name to test quoting, and Other.vst3,
// which must survive.
class OsascriptStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.write("Library/Audio/Plug-Ins/Components/It's Pellin.component/Contents/x", "x");
    sandbox.write("Library/Audio/Plug-Ins/VST3/Pellin.vst3/Contents/x", "x");
    sandbox.write("Library/Audio/Plug-Ins/VST3/Other.vst3/Contents/x", "x");
  }
  std::expected<runtime::ProcessOutput, std::string> removal(bool allow) {
    sandbox.write("private/var/db/kelvo-standin/osascript-answers.json",
                  allow ? R"({"administrator": true})" : R"({"administrator": false})");
    const auto plugins = sandbox.root() / "Library/Audio/Plug-Ins";
    // Each path goes with the identity of the folder it lies in, as the application found it.
    return runtime::run_process_sync(KELVO_STANDIN_PATH,
                         {"osascript", "-e", REMOVAL_SCRIPT,
                          (plugins / "Components/It's Pellin.component").string(), identity(plugins / "Components"),
                          (plugins / "VST3/Pellin.vst3").string(), identity(plugins / "VST3"),
                          (plugins / "VST3/Missing.vst3").string(), identity(plugins / "VST3")});
  }
  // The folder's identity as "device:inode"; a failed stat is reported as a test failure.
  static std::string identity(const std::filesystem::path& folder) {
    struct stat st{};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  shell_test::Sandbox sandbox;
};

TEST_F(OsascriptStandin, RemovesEveryPathOnceAllowed) {
  auto outcome = removal(true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The run succeeds even though Missing.vst3 was never there.
  EXPECT_TRUE(outcome->success());
  const auto plugins = sandbox.root() / "Library/Audio/Plug-Ins";
  EXPECT_FALSE(std::filesystem::exists(plugins / "Components/It's Pellin.component"));
  EXPECT_FALSE(std::filesystem::exists(plugins / "VST3/Pellin.vst3"));
  EXPECT_TRUE(std::filesystem::exists(plugins / "VST3/Other.vst3"));
}

TEST_F(OsascriptStandin, RemovesNothingWhenTheUserCancels) {
  auto outcome = removal(false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // A refused administrator prompt fails the run and removes nothing.
  EXPECT_FALSE(outcome->success());
  EXPECT_TRUE(std::filesystem::exists(sandbox.root() / "Library/Audio/Plug-Ins/VST3/Pellin.vst3"));
}

TEST_F(OsascriptStandin, RunsNoOtherScript) {
  // The answer file allows everything, so each failure below comes from the script being rejected.
  sandbox.write("private/var/db/kelvo-standin/osascript-answers.json",
                R"({"administrator": true, "chooseFolder": "/x/"})");
  // Only the exact removal script is accepted: a trailing newline, another inline script, a script
  // file or no script at all all fail.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"osascript", "-e", "do shell script \"touch /tmp/x\""},
           {"osascript", "-e", REMOVAL_SCRIPT + "\n"},
           {"osascript", "-e", "POSIX path of (choose folder)"},
           {"osascript", "script.scpt"},
           {"osascript"}}) {
    auto outcome = runtime::run_process_sync(KELVO_STANDIN_PATH, args);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->success()) << args.back();
    // Rejected runs print nothing.
    EXPECT_EQ(outcome->out, "");
  }
}

}  // namespace
