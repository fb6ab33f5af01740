// A local user against the removal: `nobody`, who may write in the plug-in folders' parent, replaces
// the VST3 folder (or the whole Plug-Ins folder) by a link to a folder elsewhere, and the product's
// removal is asked for through the application. The helper resolves each plug-in folder beneath the
// host root without following a link, refuses the linked one with its removal text, and removes
// nothing in the folder the link names.
#include "helper_process.hpp"

#include <unistd.h>

namespace {

using namespace helper_test;


class RemovalAttack : public HelperProcess {
 protected:
  void SetUp() override {
    HelperProcess::SetUp();
    start_launchd();
    enable();
    // `nobody` reaches the root and owns what it may change.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  static void give_to_nobody(const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  static Finished as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), AS_NOBODY.begin(), AS_NOBODY.end());
    return run(std::move(argv));
  }
  static void make_bundle(const fs::path& bundle) { write_file(bundle / "Contents/Info.plist", "<plist/>"); }
};

TEST_F(RemovalAttack, ALinkedPluginFolderIsRefusedAndNothingBehindItIsRemoved) {
  const fs::path victim = root_ / "victim";
  for (const std::string linked : {"Plug-Ins/VST3", "Plug-Ins"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(root_ / "Library/Audio");
    make_bundle(victim / "Ondrail.vst3");
    make_bundle(victim / "VST3/Ondrail.vst3");
    make_bundle(victim / "Components/Ondrail.component");
    give_to_nobody(root_ / "Library/Audio/Plug-Ins/Components");
    give_to_nobody(root_ / "Library/Audio/Plug-Ins/VST3");
    ASSERT_EQ(::chown((root_ / "Library/Audio/Plug-Ins").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((root_ / "Library/Audio").c_str(), 65534, 65534), 0);
    make_bundle(plugin("Components/Ondrail.component"));
    const fs::path link = root_ / "Library/Audio" / linked;
    ASSERT_EQ(as_nobody({"/bin/sh", "-c", "mv '" + link.string() + "' '" + link.string() + ".old' && ln -s '" +
                                            victim.string() + "' '" + link.string() + "'"})
                  .status,
              0);
    ASSERT_TRUE(fs::is_symlink(link));

    // The removal the user asks for through the application.
    const Answer answer = client("uninstall", "Ondrail", "0");
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.text, "The Kelvo product could not be removed.");
    EXPECT_TRUE(fs::exists(victim / "Ondrail.vst3/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(victim / "VST3/Ondrail.vst3/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(victim / "Components/Ondrail.component/Contents/Info.plist"));
  }
  // The genuine removal, once the folders are folders again.
  fs::remove_all(root_ / "Library/Audio");
  make_bundle(plugin("VST3/Ondrail.vst3"));
  make_bundle(plugin("Components/Ondrail.component"));
  const Answer genuine = client("uninstall", "Ondrail", "0");
  EXPECT_EQ(genuine.code, 0) << genuine.text;
  EXPECT_FALSE(fs::exists(plugin("VST3/Ondrail.vst3")));
  EXPECT_FALSE(fs::exists(plugin("Components/Ondrail.component")));
}

}  // namespace
