#include "installer/update_activity.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Expected for every well-formed link outside the maker's https hosts; links that cannot be parsed
// get "This link is invalid." instead.
constexpr const char* REFUSED = "Kelvo Tesk only opens verified Kelvo Audio links.";

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not exist yields an empty string, so log() reads "" when the open script
  // never ran.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A recording /usr/bin/open under the host root: appends its arguments (one per line, count
// first) to a log and ends with the status written in a file beside it.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    // For one call with one link the log gains "1\n<link>\n". Without open.status the cat fails
    // and the script exits 0.
    sandbox.write("usr/bin/open",
                  "#!/bin/sh\n"
                  "dir=\"$(dirname \"$0\")\"\n"
                  "echo \"$#\" >> \"$dir/open.log\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/open.log\"; done\n"
                  "exit \"$(cat \"$dir/open.status\" 2>/dev/null || echo 0)\"\n",
                  true);
  }
  std::string log() { return read(sandbox.root() / "usr/bin/open.log"); }
  shell_test::Sandbox sandbox;
};

TEST_F(OpenExternal, OpensLinksOfTheMakersSiteWithTheirNormalisedText) {
  // Pairs of given link and the text expected in the log. Surrounding whitespace is trimmed, and
  // scheme and host are lower-cased while the path keeps its case. An empty path becomes "/", and
  // any depth of subdomain is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://kelvoaudio.com/products/pellin", "https://kelvoaudio.com/products/pellin"},
      {"  https://kelvoaudio.com/support\n", "https://kelvoaudio.com/support"},
      {"https://shop.kelvoaudio.com/", "https://shop.kelvoaudio.com/"},
      {"https://a.b.c.kelvoaudio.com/x", "https://a.b.c.kelvoaudio.com/x"},
      {"HTTPS://KELVOAUDIO.COM/Notes", "https://kelvoaudio.com/Notes"},
      {"https://kelvoaudio.com:8443/p?q=1&r=2#part", "https://kelvoaudio.com:8443/p?q=1&r=2#part"},
      {"https://kelvoaudio.com", "https://kelvoaudio.com/"},
  };
  std::string expected;
  for (const auto& [link, opened] : cases) {
    auto result = app::open_external(link);
    EXPECT_TRUE(result.has_value()) << link << ": " << (result ? "" : result.error());
    // Each accepted link is one call with one argument, so the expected log is built in the same
    // order as the calls.
    expected += "1\n" + opened + "\n";
  }
  EXPECT_EQ(log(), expected);
}

TEST_F(OpenExternal, RefusesEveryOtherLinkWithoutStartingTheTool) {
  // Lookalike hosts, a trailing dot, other schemes and plain http are refused as not the maker's.
  // Text without a scheme and host is refused as invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://kelvoaudio.com/", REFUSED},
      {"https://kelvoaudio.com.evil.example/", REFUSED},
      {"https://evilkelvoaudio.com/", REFUSED},
      {"https://kelvoaudio.co/", REFUSED},
      {"https://kelvoaudio.com./x", REFUSED},  // compared byte for byte: the dot counts
      {"mailto:support@kelvoaudio.com", REFUSED},
      {"file:///etc/passwd", REFUSED},
      {"ftp://kelvoaudio.com/", REFUSED},
      {"kelvotesk://kelvoaudio.com", REFUSED},
      {"not a link", "This link is invalid."},
      {"", "This link is invalid."},
      {"https://", "This link is invalid."},
      {"/products/pellin", "This link is invalid."},
  };
  for (const auto& [link, message] : cases) {
    auto result = app::open_external(link);
    ASSERT_FALSE(result.has_value()) << link;
    EXPECT_EQ(result.error(), message) << link;
  }
  // An empty log shows that the open script started for none of the refused links.
  EXPECT_EQ(log(), "");
}

TEST_F(OpenExternal, ReportsAToolThatFailsOrCannotStart) {
  // The script now exits 3, which must surface as the generic failure without the system's text.
  sandbox.write("usr/bin/open.status", "3");
  auto failed = app::open_external("https://kelvoaudio.com/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not open the link.");

  // With the script gone the start itself fails, and the error carries the system's text.
  std::filesystem::remove(sandbox.root() / "usr/bin/open");
  auto missing = app::open_external("https://kelvoaudio.com/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Could not open the link: No such file or directory");
}

// The folder chooser through the osascript stand-in, answered by its answer file.
class ChooseDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string link = std::string(KELVO_STANDIN_PATH) + " link " + sandbox.root().string();
    ASSERT_EQ(std::system(link.c_str()), 0);
  }
  void answer(const app::json& folder) {
    // A null folder is the cancelled answer; a string is what the chooser prints.
    sandbox.write("private/var/db/kelvo-standin/osascript-answers.json",
                  app::json({{"chooseFolder", folder}}).dump());
  }
  shell_test::Sandbox sandbox;
};

TEST_F(ChooseDirectory, ReturnsTheChosenFolderAsTheToolPrintedIt) {
  // Spaces, non-ASCII letters and the trailing slash all come back unchanged.
  answer("/Users/zoë/Música/Kelvo 音/");
  auto chosen = app::choose_directory();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->value_or("<none>"), "/Users/zoë/Música/Kelvo 音/");
}

TEST_F(ChooseDirectory, AnswersNothingWhenCancelledOrBlank) {
  answer(nullptr);
  auto cancelled = app::choose_directory();
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  // Success carrying no folder: a cancel is not an error.
  EXPECT_FALSE(cancelled->has_value());

  // An answer of only whitespace counts as no folder, the same as a cancel.
  answer(" \t ");
  auto blank = app::choose_directory();
  ASSERT_TRUE(blank.has_value()) << blank.error();
  EXPECT_FALSE(blank->has_value());
}

TEST_F(ChooseDirectory, ReportsAToolThatCannotStart) {
  std::filesystem::remove(sandbox.root() / "usr/bin/osascript");
  auto result = app::choose_directory();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not open the folder chooser: No such file or directory");
}

}  // namespace

namespace {

// While the self-updater has claimed a restart, the folder chooser and deep links are refused
// with the gate's text and start nothing.
TEST(RestartClaimed, RefusesTheFolderChooserAndDeepLinks) {
  // Without an osascript, a start would fail with "No such file or directory", so getting the
  // gate's text shows the gate refused first.
  shell_test::Sandbox sandbox;  // no osascript at all: starting it would fail differently
  updater::ACTIVITY->set_frontend_busy(false);
  // Polls every 50 ms until the gate grants the restart claim.
  while (!updater::ACTIVITY->can_restart(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the gate's two quiet seconds
  }
  const std::string refusal = UpdateActivity::UPDATE_IN_PROGRESS;
  shell_test::TestState state;
  auto chosen = app::choose_directory();
  auto link = shell_test::run_task(app::handle_deep_link(state, "kelvotesk://x"));
  shell_test::run_task(app::dispatch_deep_link({}, state, "kelvotesk://x"));
  // Releases the claim and marks the frontend busy again before any ASSERT can return early, so a
  // failure leaves no claim behind for later tests.
  updater::ACTIVITY->cancel_restart();
  updater::ACTIVITY->set_frontend_busy(true);

  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), refusal);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), refusal);
  ASSERT_EQ(state.deep_link_events.size(), 1u);
  // dispatch_deep_link reports the refusal as one failed event in the state instead of returning
  // it.
  EXPECT_EQ(state.deep_link_events[0], (app::DeepLinkEvent{false, refusal}));
}

}  // namespace
