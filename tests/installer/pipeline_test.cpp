// The install and uninstall pipelines end to end: the signed client runs them against the service
// stand-in, the real stand-in tools (hdiutil, pkgutil, ditto, open, osascript) and the real signed
// helper served by the launchd stand-in, in a temporary host root.
#include "support.hpp"

#include "installer/install.hpp"
#include "installer/uninstall.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/use_future.hpp>

namespace {

using namespace pipeline_test;

// Rejection texts are compared whole by expect_failed, so any change to the pipeline's wording has
// to be made here too.
constexpr const char* APPROVAL =
    "install_service_approval_required: Approve the Kelvo Tesk installer service before installing.";
constexpr const char* UNAVAILABLE = "install_service_unavailable: The Kelvo Tesk installer service is not available.";
constexpr const char* NOT_CONFIRMED =
    "installer_not_completed: The selected formats were not confirmed after the macOS Installer closed.";
// Start of the administrator-route removal failure. The cases below either append ": " and the
// tool's own error text, or use it alone when the tool prints nothing.
constexpr const char* REMOVAL_SENTENCE = "macOS could not remove the selected Kelvo product";

// The product id defaults to the one most tests install, so callers name it only for other
// products.
json event(const std::string& phase, double progress, const std::string& message,
           const std::string& id = "kelvo.pellin") {
  return {{"productId", id}, {"phase", phase}, {"progress", progress}, {"message", message}};
}

// Fixture that adds bundle making, release lookup and the failure check to the temporary Mac.
// Table-driven tests rebuild it per case with TearDown and SetUp.
class Pipelines : public Mac {
 protected:
  // A bundle at a release, as an installer leaves it.
  static void make_bundle(const fs::path& bundle, const std::string& version) {
    // Only an Info.plist with a short version string is written. The confirmation cases below
    // compare that string with the catalogue's release.
    write_file(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
  }
  // The release the service's catalogue offers for the product. Answers and completion stamps are
  // checked against it.
  std::string release_version(const std::string& id) { return service_->installer(id)->version; }

  // The events of a failure: those sent so far, then one "failed" carrying the rejection's text.
  static void expect_failed(const Outcome& outcome, const std::string& error, const std::string& context) {
    EXPECT_EQ(outcome.error(), error) << context;
    EXPECT_FALSE(outcome.answer.has_value()) << context;
    ASSERT_FALSE(outcome.events.empty()) << context;
    // The expected first event reuses the product id the run actually sent, so this check fits any
    // product. Only phase, progress and message are pinned.
    EXPECT_EQ(outcome.events.front(), event("queued", 0, "Waiting in install queue", outcome.events.front()["productId"]))
        << context;
    const json& last = outcome.events.back();
    EXPECT_EQ(last["phase"], "failed") << context;
    // A failure reports progress 0 rather than the last value reached.
    EXPECT_EQ(last["progress"], 0) << context;
    EXPECT_EQ(last["message"], error) << context;
    // Exactly one terminal event is allowed, so a failure that follows partial success must not
    // also report completed.
    EXPECT_EQ(std::count_if(outcome.events.begin(), outcome.events.end(),
                            [](const json& e) { return e["phase"] == "failed" || e["phase"] == "completed"; }),
              1)
        << context;
  }
};

// ---- Install

TEST_F(Pipelines, InstallThroughTheHelperSendsEveryPhaseAndReadsTheVersionBack) {
  // Registers, approves and starts the helper so the install can write into the system plug-in
  // folders.
  enable_service();
  save_settings(true, true);
  cache_catalogue();
  const Outcome outcome = install("kelvo.pellin");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  const std::string version = release_version("kelvo.pellin");
  EXPECT_EQ(*outcome.answer, (json{{"productId", "kelvo.pellin"}, {"state", "installed"}, {"version", version}}));
  // Repeated downloading events collapse into one, so this pins the order of phases, not their
  // count.
  EXPECT_EQ(outcome.distinct_phases(),
            (std::vector<std::string>{"queued", "authorising", "downloading", "verifying", "installing", "completed"}));
  const auto& e = outcome.events;
  EXPECT_EQ(e[0], event("queued", 0, "Waiting in install queue"));
  EXPECT_EQ(e[1], event("authorising", 0.03, "Authorising download"));
  // Starts just above authorising's 0.03. The first download event must exceed 0.06 and each later
  // one the previous value.
  double last = 0.06;
  // The condition i + 3 < size stops before verifying, installing and completed. With eight
  // events, indices 2 to 4 are the downloads.
  for (std::size_t i = 2; i + 3 < e.size(); ++i) {
    EXPECT_EQ(e[i]["message"], "Downloading verified installer");
    EXPECT_GT(e[i]["progress"].get<double>(), last);
    last = e[i]["progress"];
  }
  // The last download lands exactly on 0.72, below verifying's 0.76.
  EXPECT_DOUBLE_EQ(last, 0.72);
  EXPECT_EQ(e[e.size() - 3], event("verifying", 0.76, "Verifying SHA-256"));
  EXPECT_EQ(e[e.size() - 2], event("installing", 0.82, "Installing selected formats"));
  EXPECT_EQ(e.back(), event("completed", 1, "PELLIN installed"));
  EXPECT_TRUE(fs::exists(plugins("Components/Pellin.component/Contents/Info.plist")));
  EXPECT_TRUE(fs::exists(plugins("VST3/Pellin.vst3/Contents/Info.plist")));
  // Cleanup holds on success too: no mount point, temporary folder or downloaded installer
  // remains.
  expect_nothing_left();
}

// The temporary folder goes first, then the image is detached, then the installer is deleted, then
// the plug-in folders are inspected: the detach reports what still exists when it runs.
TEST_F(Pipelines, CustomFolderCopyReplacesTheOldOneAndReleasesInOrder) {
  enable_service();
  const fs::path custom = home_ / "My VST3";
  // Spaces and a newline around the path must be trimmed, or the copy would land in a differently
  // named folder.
  save_settings(true, true, "  " + custom.string() + " \n");
  // A stale file inside the old bundle shows the copy replaces the bundle whole instead of merging
  // into it.
  write_file(custom / "Pellin.vst3/stale-file", "from an earlier copy");
  cache_catalogue();
  const fs::path log = root_ / "detach.log";
  // On detach, appends a line counting the temporary folder's entries and the downloads folder's
  // entries, and recording whether the second argument is still a directory. The tool proper then
  // runs.
  wrap_tool("/usr/bin/hdiutil",
            "if [ \"$1\" = detach ]; then echo \"temporary=$(ls -A '" + temporary_.string() +
                "' | wc -l) installer=$(ls -A '" + downloads().string() + "' | wc -l) mounted=$(test -d \"$2\" && echo yes)\" >> '" +
                log.string() + "'; fi");
  const Outcome outcome = install("kelvo.pellin");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  // Read as: the temporary folder is already gone, the installer file is still present and the
  // image is still mounted when detach runs. This pins the release order described above the test.
  EXPECT_EQ(read_file(log), "temporary=0 installer=1 mounted=yes\n");
  EXPECT_TRUE(fs::exists(custom / "Pellin.vst3/Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(custom / "Pellin.vst3/stale-file"));
  EXPECT_TRUE(fs::exists(plugins("Components/Pellin.component")));  // AU through the helper
  EXPECT_FALSE(fs::exists(plugins("VST3/Pellin.vst3")));            // no system VST3
  expect_nothing_left();
}

TEST_F(Pipelines, CustomVst3AloneNeverAsksTheService) {
  // No launchd and no registration: asking the service would fail the install.
  const fs::path custom = home_ / "VST3";
  // VST3 only, into a custom folder, so the copy runs in this process and the service is never
  // needed.
  save_settings(true, false, custom.string());
  cache_catalogue();
  const Outcome outcome = install("kelvo.quilem");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  EXPECT_EQ((*outcome.answer)["version"], release_version("kelvo.quilem"));
  EXPECT_TRUE(fs::exists(custom / "Quilem.vst3/Contents/Info.plist"));
  // The system plug-in folder gets nothing at all.
  EXPECT_TRUE(entries(plugins()).empty());
  expect_nothing_left();
}

// A settings file the save did not write may choose no format: the install says so before anything
// is downloaded, instead of completing with nothing installed.
TEST_F(Pipelines, NoFormatChosenFailsBeforeAnyDownload) {
  // Neither format is chosen.
  save_settings(false, false);
  cache_catalogue();
  const Outcome outcome = install("kelvo.ondrail");
  // The pipeline's own constant is used, so the text is not duplicated here.
  expect_failed(outcome, installer::NO_FORMAT_CHOSEN, "no format");
  EXPECT_EQ(outcome.distinct_phases(), (std::vector<std::string>{"queued", "failed"}));
  // No authorise request reached the service, proving the check runs before any download.
  EXPECT_EQ(service_->requests("authorise"), 0u);
  EXPECT_TRUE(entries(plugins()).empty());
  expect_nothing_left();
}

using Phases = std::vector<std::string>;
// A failure caught before authorising: only the queue event, then the failure.
const Phases BEFORE_DOWNLOAD{"queued", "failed"};
// A failure after the image is in hand: every phase up to installing has been sent first.
const Phases AFTER_DOWNLOAD{"queued", "authorising", "downloading", "verifying", "installing", "failed"};

TEST_F(Pipelines, InstallFailuresEndWithTheirTextsAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> setup;
    std::string error;  // a trailing "*" matches any detail after it
    Phases phases;
  };
  // On detach, runs the real tool first, so the image really is released, then exits 1. The
  // pipeline sees a failed detach while the cleanup checks still pass.
  const std::string detach_fails = "if [ \"$1\" = detach ]; then '" + std::string(KELVO_STANDIN_EXE) +
                                   "' hdiutil \"$@\"; exit 1; fi";
  const Case cases[] = {
      {"service awaits approval", "kelvo.pellin",
       [&] { register_daemon(); }, APPROVAL,
       BEFORE_DOWNLOAD},
      {"service unavailable", "kelvo.pellin",
       [&] { fs::remove(bundle_ / "Contents/Library/LaunchDaemons" / DAEMON_PLIST); }, UNAVAILABLE, BEFORE_DOWNLOAD},
      {"not in the catalogue", "kelvo.nothing", [&] { enable_service(); },
       "This product is not available in the current catalogue.", BEFORE_DOWNLOAD},
      {"no macOS release", "kelvo.pellin",
       [&] {
         enable_service();
         // Moves the macOS release under a Windows key only, so the product exists but offers
         // nothing for this platform.
         cache_catalogue([](json& c) {
           json& p = product_in(c, "kelvo.pellin");
           json release = p["platforms"]["macos-universal"];
           p["platforms"] = json{{"windows-x64", release}};
         });
         // cache_catalogue skips its own parse check when given an edit, so this case makes sure
         // the edited catalogue still loads.
         ASSERT_TRUE(catalog::cached().has_value());
       },
       "No installer is available for this platform.", BEFORE_DOWNLOAD},
      {"download refused", "kelvo.pellin",
       [&] {
         enable_service();
         // The download answers 404, so the failure follows authorising but comes before
         // verifying.
         service_->set_fault("download", {{"status", 404}, {"body", "gone"}});
       },
       "The installer download returned HTTP 404 Not Found.", {"queued", "authorising", "failed"}},
      {"not a disk image", "kelvo.pellin",
       [&] {
         enable_service();
         cache_catalogue([](json& c) {
           // Replaces the last three characters of the file name with DMG. The expected text shows
           // that name is no longer taken as a disk image, though the file itself is unchanged.
           std::string& name = product_in(c, "kelvo.pellin")["platforms"]["macos-universal"]["filename"].get_ref<std::string&>();
           name.replace(name.size() - 3, 3, "DMG");
         });
       },
       "The verified macOS installer is not a disk image.", AFTER_DOWNLOAD},
      {"image with two packages", "kelvo.quilem",
       [&] {
         enable_service();
         // serve_image recomputes size and digest for this fixture, so the download and
         // verification still pass and the failure comes from the image's contents.
         serve_image("kelvo.quilem", fs::path(KELVO_IMAGES_DIR) / "test/two-packages.dmg");
         cache_catalogue();
       },
       "The QUILEM disk image did not contain exactly one installer package.", AFTER_DOWNLOAD},
      {"corrupt image", "kelvo.quilem",
       [&] {
         enable_service();
         // The error ends with the tool's own message after the pipeline's prefix.
         serve_image("kelvo.quilem", fs::path(KELVO_IMAGES_DIR) / "test/corrupt.dmg");
         cache_catalogue();
       },
       "The installer disk image could not be mounted: hdiutil: attach failed - image not recognized",
       AFTER_DOWNLOAD},
      {"image cannot be searched", "kelvo.pellin",
       [&] {
         enable_service();
         // Attach creates an empty plain file at its fifth argument and mounts nothing, so
         // inspecting it fails with Not a directory. Detach removes that file when its second
         // argument is one, so nothing remains under Volumes.
         wrap_tool("/usr/bin/hdiutil",
                   "if [ \"$1\" = attach ]; then : > \"$5\"; exit 0; fi\n"
                   "if [ \"$1\" = detach ] && [ -f \"$2\" ]; then rm -f \"$2\"; exit 0; fi");
       },
       "Could not inspect the installer: Not a directory", AFTER_DOWNLOAD},
      {"service withdrawn while mounted", "kelvo.pellin",
       [&] {
         enable_service();
         // Approval is withdrawn while the image is attached. The helper is therefore refused
         // after the download, and the failure carries the approval text.
         wrap_tool("/usr/bin/hdiutil", "if [ \"$1\" = attach ]; then '" + std::string(KELVO_LOGIN_ITEMS_EXE) +
                                           "' disapprove " + DAEMON_PLIST + "; fi");
       },
       APPROVAL, AFTER_DOWNLOAD},
      {"helper refuses the product", "kelvo.zavel", [&] { enable_service(); },
       "The requested product installation is not allowed.", AFTER_DOWNLOAD},
      {"helper refuses and the detach fails too", "kelvo.zavel",
       [&] {
         enable_service();
         // Both the helper and the detach fail; the helper's refusal is the text reported.
         wrap_tool("/usr/bin/hdiutil", detach_fails);
       },
       "The requested product installation is not allowed.", AFTER_DOWNLOAD},
      {"custom folder cannot be made", "kelvo.quilem",
       [&] {
         // A plain file where the custom folder's parent should be, so creating the folder fails
         // before any download.
         write_file(home_ / "plain", "a file");
         save_settings(true, false, (home_ / "plain/VST3").string());
       },
       "Could not create the custom VST3 directory: Not a directory", BEFORE_DOWNLOAD},
      {"custom folder blank", "kelvo.quilem", [&] { save_settings(true, false, "  "); },
       "Choose a custom VST3 directory or disable the custom path.", BEFORE_DOWNLOAD},
      {"custom folder relative", "kelvo.quilem", [&] { save_settings(true, false, "RelPlugins"); },
       "Choose a custom VST3 directory or disable the custom path.", BEFORE_DOWNLOAD},
      {"detach fails after the install", "kelvo.quilem",
       [&] {
         // Custom VST3 only, so the helper is not involved. The install itself succeeds and only
         // the detach fails, which has its own text.
         save_settings(true, false, (home_ / "VST3").string());
         wrap_tool("/usr/bin/hdiutil", detach_fails);
       },
       "The installer finished, but its disk image could not be detached.", AFTER_DOWNLOAD},
      {"chosen format not found afterwards", "kelvo.quilem",
       [&] {
         save_settings(true, false, (home_ / "VST3").string());
         // The expanded package's bundle carries another name, so another bundle is copied.
         write_file(root_ / "rename-bundle.sh",
                    "'" + std::string(KELVO_STANDIN_EXE) + "' pkgutil \"$@\" || exit 1\n"
                    "for b in $(find \"$3\" -name '*.vst3' -prune); do mv \"$b\" \"${b%/*}/Other.vst3\"; done\n"
                    "exit 0\n");
         // pkgutil is wrapped by a script that runs the real tool, then renames every .vst3 bundle
         // found under its third argument to Other.vst3.
         wrap_tool("/usr/sbin/pkgutil", "exec sh '" + (root_ / "rename-bundle.sh").string() + "' \"$@\"");
       },
       "QUILEM finished installing, but a selected plug-in format was not found.", AFTER_DOWNLOAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh host root, environment, service and launchd, since all cases share
    // one test.
    TearDown();
    SetUp();
    // Both formats and the served catalogue are the defaults. A case's setup may overwrite either
    // after them.
    save_settings(true, true);
    cache_catalogue();
    c.setup();
    const Outcome outcome = install(c.id);
    expect_failed(outcome, c.error, c.name);
    EXPECT_EQ(outcome.distinct_phases(), c.phases);
    // The no-request check applies only to the before-download lists. The refused download, for
    // example, authorises first.
    if (c.phases == BEFORE_DOWNLOAD) {
      EXPECT_EQ(service_->requests("authorise"), 0u);
    }
    expect_nothing_left();
  }
}

// A product outside the bundle-name table cannot be downloaded from the service, so its row runs
// the image work on its own, on the product's real disk image.
TEST_F(Pipelines, AnImageForAProductWithoutBundleNamesIsDetachedUnused) {
  save_settings(true, true);
  // The first listed fixture image is copied into the host's temporary folder, since this product
  // is not served.
  const json images = json::parse(read_file(fs::path(KELVO_IMAGES_DIR) / "images.json"));
  const std::string filename = images["images"][0]["filename"];
  const fs::path image = root_ / "private/tmp" / filename;
  fs::copy_file(fs::path(KELVO_IMAGES_DIR) / filename, image);
  catalog::CatalogProduct product;
  product.id = "kelvo.novum";
  product.name = "NOVUM";
  // Calls the post-download install step directly, with the product, the loaded settings, the
  // image path and a version.
  auto work = installer::install_platform(product, app::load_settings(), image, "1.0.0");
  // Runs the coroutine on the runtime's executor and blocks on the future for its result.
  const auto done = boost::asio::co_spawn(runtime::Runtime::get().executor(), std::move(work),
                                          boost::asio::use_future).get();
  EXPECT_EQ(done, std::unexpected(std::string("This product does not have a supported macOS bundle name.")));
  // Even after this failure the image is detached, the temporary folder is empty and nothing is
  // installed.
  EXPECT_TRUE(entries(root_ / "Volumes").empty());
  EXPECT_TRUE(entries(temporary_).empty());
  EXPECT_TRUE(entries(plugins()).empty());
}

// On macOS 12 the package opens in the system's Installer; the application decides afterwards, from
// stamps of the chosen bundles, whether the install happened.
TEST_F(Pipelines, TheSystemInstallerRouteConfirmsWhatTheUserInstalled) {
  struct Case {
    std::string name;
    bool audio_unit_only;  // the settings choose only the Audio Unit
    std::function<void()> setup;
    json answer;
    std::optional<std::string> error;
  };
  // The cases pin the outcomes. A VST3 already at this release confirms an AU-only install. An
  // older or missing VST3, a bundle without Info.plist, or a cancel fails as not confirmed.
  const std::string release = release_version("kelvo.pellin");
  const Case cases[] = {
      {"user cancels", false, [] {}, {{"action", "cancel"}}, NOT_CONFIRMED},
      {"only AU installed, VST3 already at the release", false,
       [&] { make_bundle(plugins("VST3/Pellin.vst3"), release); }, {{"action", "install"}, {"choices", {"au"}}},
       std::nullopt},
      {"only AU installed, VST3 older", false, [&] { make_bundle(plugins("VST3/PELLIN.vst3"), "1.0.0"); },
       {{"action", "install"}, {"choices", {"au"}}}, NOT_CONFIRMED},
      {"only AU installed, VST3 missing", false, [] {}, {{"action", "install"}, {"choices", {"au"}}}, NOT_CONFIRMED},
      {"bundle without Info.plist", true,
       [&] { fs::create_directories(plugins("Components/Pellin.component/Contents")); }, {{"action", "cancel"}},
       NOT_CONFIRMED},
      {"everything installed", false, [] {}, {{"action", "install"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The system version that sends the package to the Installer application instead of the
    // helper.
    set_version("12.6");
    // audio_unit_only turns VST3 off, which changes the event's message to "AU".
    save_settings(!c.audio_unit_only, true);
    cache_catalogue();
    c.setup();
    // Scripts what the Installer application does when the package is opened.
    answer_installer(c.answer);
    const Outcome outcome = install("kelvo.pellin");
    const auto system_installer = std::find_if(outcome.events.begin(), outcome.events.end(),
                                               [](const json& e) { return e["phase"] == "systemInstaller"; });
    ASSERT_NE(system_installer, outcome.events.end());
    // The event names the chosen formats and keeps installing's progress of 0.82.
    EXPECT_EQ(*system_installer, event("systemInstaller", 0.82, c.audio_unit_only ? "AU" : "AU + VST3"));
    // The Installer event directly follows installing.
    EXPECT_EQ((system_installer - 1)->at("phase"), "installing");
    if (c.error) {
      expect_failed(outcome, *c.error, c.name);
    } else {
      ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
      EXPECT_EQ((*outcome.answer)["version"], release);
      EXPECT_EQ(outcome.events.back(), event("completed", 1, "PELLIN installed"));
      // On success, completed is the only event after the Installer one.
      EXPECT_EQ(system_installer + 2, outcome.events.end());
    }
    expect_nothing_left();
  }
}

// The second install succeeds when the Installer rewrites the bundles. With cancel it fails,
// although the bundles already carry the release, so a matching version alone does not confirm.
TEST_F(Pipelines, TheSameReleaseInstalledAgainCountsOnlyWhenTheInstallerRewritesIt) {
  set_version("12.6");
  save_settings(true, true);
  cache_catalogue();
  answer_installer({{"action", "install"}});
  ASSERT_TRUE(install("kelvo.pellin").answer.has_value());
  const Outcome again = install("kelvo.pellin");
  EXPECT_TRUE(again.answer.has_value()) << again.error();
  answer_installer({{"action", "cancel"}});
  EXPECT_EQ(install("kelvo.pellin").error(), NOT_CONFIRMED);
  expect_nothing_left();
}

// ---- Uninstall

TEST_F(Pipelines, RemovalThroughTheHelperTakesBothSpellings) {
  enable_service();
  save_settings(true, true);
  // Both spellings of each format, plus another product's bundle that must survive.
  for (const char* b : {"Components/Pellin.component", "VST3/Pellin.vst3", "Components/PELLIN.component",
                        "VST3/PELLIN.vst3", "VST3/Quilem.vst3"}) {
    make_bundle(plugins(b), "1.0.0");
  }
  const Outcome outcome = uninstall("kelvo.pellin");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  // After removal the product is available again and has no version.
  EXPECT_EQ(*outcome.answer, (json{{"productId", "kelvo.pellin"}, {"state", "available"}, {"version", nullptr}}));
  EXPECT_EQ(outcome.events, (std::vector<json>{event("queued", 0, "Waiting in install queue"),
                                               event("uninstalling", 0.35, "Removing plug-in formats"),
                                               event("completed", 1, "PELLIN uninstalled")}));
  EXPECT_EQ(entries(plugins("Components")), std::vector<fs::path>{});
  EXPECT_EQ(entries(plugins("VST3")), std::vector<fs::path>{plugins("VST3/Quilem.vst3")});
}

TEST_F(Pipelines, WithoutTheServiceTheUserGivesThePasswordOnceForEveryPath) {
  save_settings(true, true);
  answer_osascript("approve");
  // One spelling per format for this product, plus another product's VST3 that must be kept.
  make_bundle(plugins("Components/PELLIN.component"), "1.0.0");
  make_bundle(plugins("VST3/Pellin.vst3"), "1.0.0");
  make_bundle(plugins("VST3/Ondrail.vst3"), "1.0.0");
  // Not installed at all: completes all the same.
  for (const char* id : {"kelvo.pellin", "kelvo.quilem"}) {
    // The second product has no bundles at all, so its run checks only the phases and the answer.
    const Outcome outcome = uninstall(id);
    ASSERT_TRUE(outcome.answer.has_value()) << id << ": " << outcome.error();
    EXPECT_EQ(outcome.distinct_phases(), (std::vector<std::string>{"queued", "uninstalling", "completed"}));
  }
  EXPECT_TRUE(entries(plugins("Components")).empty());
  EXPECT_EQ(entries(plugins("VST3")), std::vector<fs::path>{plugins("VST3/Ondrail.vst3")});
}

TEST_F(Pipelines, CustomBundleAndProductDataGoToo) {
  enable_service();
  const fs::path custom = home_ / "VST3 Folder";
  // A space and a tab around the path, which the removal trims as the install does.
  save_settings(true, true, " " + custom.string() + "\t");
  make_bundle(plugins("VST3/Pellin.vst3"), "1.0.0");  // the system one, for the helper
  make_bundle(custom / "PELLIN.vst3", "1.0.0");
  // The other spelling is a link to the real bundle. Both must go, and the link is checked with
  // symlink_status so a dangling link would still count as present.
  fs::create_directory_symlink(custom / "PELLIN.vst3", custom / "Pellin.vst3");
  write_file(data_root() / "Pellin/Presets/Warm.preset", "preset");
  write_file(data_root() / "Quilem/Presets/Cold.preset", "preset");
  // The flag also asks for the product's data folder to be removed.
  const Outcome outcome = uninstall("kelvo.pellin", true);
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(custom / "Pellin.vst3")));
  EXPECT_FALSE(fs::exists(custom / "PELLIN.vst3"));
  EXPECT_FALSE(fs::exists(plugins("VST3/Pellin.vst3")));
  EXPECT_FALSE(fs::exists(data_root() / "Pellin"));
  // Only this product's data goes; another product's presets stay.
  EXPECT_TRUE(fs::exists(data_root() / "Quilem/Presets/Cold.preset"));
  // The custom folder itself is kept; only the bundles inside it are removed.
  EXPECT_TRUE(fs::exists(custom));
  // With no data folder, the removal still completes.
  EXPECT_TRUE(uninstall("kelvo.pellin", true).answer.has_value());
}

// Every path a caller can influence (here the custom folder) is handled in this process, never by a
// shell; the administrator route gets only the fixed system paths.
TEST_F(Pipelines, NothingFromTheCallerReachesAShell) {
  set_version("12.6");
  answer_osascript("approve");
  // Quotes, command substitutions, backticks, a newline and a semicolon. If this path ever reached
  // a shell, the touch commands would create the marker files checked at the end.
  const fs::path hostile = home_ / "it's \"quoted\" $(touch PWNED) `touch PWNED2`\nline; rm -rf ~";
  save_settings(true, true, hostile.string());
  make_bundle(hostile / "Zavel.vst3", "1.0.0");   // another spelling: not this product's
  make_bundle(hostile / "ZAVEL.vst3", "1.0.0");
  // A file whose name only begins like the bundle must stay.
  write_file(hostile / "ZAVEL.vst3.txt", "notes");
  make_bundle(plugins("Components/ZAVEL.component"), "1.0.0");
  // A similarly named component must stay; only the exact bundle names are removed.
  make_bundle(plugins("Components/ZAVEL copy.component"), "1.0.0");
  make_bundle(plugins("VST3/ZAVEL.vst3"), "1.0.0");
  write_file(home_ / "keep.txt", "the home folder stays");

  const Outcome outcome = uninstall("kelvo.zavel");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  EXPECT_FALSE(fs::exists(hostile / "ZAVEL.vst3"));
  EXPECT_FALSE(fs::exists(plugins("Components/ZAVEL.component")));
  EXPECT_FALSE(fs::exists(plugins("VST3/ZAVEL.vst3")));
  EXPECT_TRUE(fs::exists(hostile / "Zavel.vst3/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(hostile / "ZAVEL.vst3.txt"));
  EXPECT_TRUE(fs::exists(plugins("Components/ZAVEL copy.component/Contents/Info.plist")));
  EXPECT_TRUE(fs::exists(home_ / "keep.txt"));
  // The markers are looked for in every folder a shell could have run in.
  for (const auto& dir : {fs::current_path(), home_, hostile, root_, temporary_}) {
    EXPECT_FALSE(fs::exists(dir / "PWNED")) << dir;
    EXPECT_FALSE(fs::exists(dir / "PWNED2")) << dir;
  }
}

TEST_F(Pipelines, RemovalFailuresEndWithTheirTexts) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> setup;
    std::string error;
    bool uninstalling = true;  // whether "uninstalling" was announced before the failure
    // Whether the product's data folder is asked to be removed as well.
    bool everything = false;
  };
  const Case cases[] = {
      {"not in the catalogue", "kelvo.nothing", [] {}, "This product is not available in the current catalogue.", false},
      {"no bundle names", "kelvo.novum",
       [&] {
         // A copy of a known product under a new id, which has no bundle names.
         cache_catalogue([&](json& c) {
           json copy = product_in(c, "kelvo.pellin");
           copy["id"] = "kelvo.novum";
           c["products"].push_back(copy);
         });
       },
       "This product does not have a supported macOS bundle name."},
      {"helper refuses, no second route", "kelvo.zavel",
       [&] {
         // The helper refuses this product, and approving the password dialog must not be tried as
         // a second route.
         enable_service();
         answer_osascript("approve");
         make_bundle(plugins("VST3/ZAVEL.vst3"), "1.0.0");
       },
       "The requested product removal is not allowed."},
      {"password dialog cancelled", "kelvo.quilem", [&] { answer_osascript("cancel"); },
       std::string(REMOVAL_SENTENCE) + ": execution error: User canceled. (-128)"},
      {"osascript missing", "kelvo.quilem", [&] { fs::remove(root_ / "usr/bin/osascript"); },
       std::string(REMOVAL_SENTENCE) + ": No such file or directory"},
      {"osascript fails without a word", "kelvo.quilem", [&] { wrap_tool("/usr/bin/osascript", "exit 3"); },
       REMOVAL_SENTENCE},
      {"custom bundle is a plain file", "kelvo.quilem",
       [&] {
         // The custom bundle is a plain file, so removing it fails. The data file shows the data
         // step never runs after that.
         answer_osascript("approve");
         save_settings(true, true, (home_ / "Custom").string());
         write_file(home_ / "Custom/Quilem.vst3", "not a bundle");
         write_file(data_root() / "Quilem/kept", "data");
       },
       "Could not remove the custom VST3 bundle: Not a directory", true, true},
      {"custom folder relative", "kelvo.quilem",
       [&] {
         answer_osascript("approve");
         save_settings(true, true, "RelPlugins");
       },
       "Choose a custom VST3 directory or disable the custom path."},
      {"data folder is a plain file", "kelvo.quilem",
       [&] {
         answer_osascript("approve");
         // A plain file where the data folder should be: the bundles go, but the data removal
         // fails.
         write_file(data_root() / "Quilem", "not a folder");
       },
       "The plug-in was removed, but its creative data could not be deleted: Not a directory", true, true},
      {"a bundle is still there", "kelvo.quilem",
       [&] {
         wrap_tool("/usr/bin/osascript", "exit 0");  // approved, but nothing was removed
         // The bundle survives the approved but empty removal, so the final check fails.
         make_bundle(plugins("Components/Quilem.component"), "1.0.0");
       },
       "QUILEM plug-in files are still present after uninstalling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    save_settings(true, true);
    c.setup();
    const Outcome outcome = uninstall(c.id, c.everything);
    expect_failed(outcome, c.error, c.name);
    // Full phase list, not the distinct one, so a repeated uninstalling event would be counted.
    const auto phases = outcome.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "uninstalling"), c.uninstalling ? 1 : 0);
    if (c.id == "kelvo.zavel") {
      EXPECT_TRUE(fs::exists(plugins("VST3/ZAVEL.vst3")));  // no second route
    }
    // A failed custom-bundle removal stops before the data step.
    if (c.everything && c.error.starts_with("Could not remove the custom")) {
      EXPECT_TRUE(fs::exists(data_root() / "Quilem/kept"));  // no data removal after it
    }
  }
}

}  // namespace
