// The update framework end to end: an application bundle of this version in a temporary folder,
// with the framework and a test host inside, reads the feed of a service stand-in on a free port
// of its own, downloads, verifies and installs a newer bundle and relaunches it. Broken or not
// newer updates are never installed; a SIGKILL at any moment of an installation leaves one
// complete bundle.
#include "fixture.hpp"

#include <openssl/pem.h>

namespace {

using namespace update_test;

TEST_F(Update, ABackgroundCheckInstallsANewerVersionAndRelaunchesIt) {
  // 1.10.0 is newer than 1.6.12, though not as text.
  offer("1.10.0");
  const auto out = run_host({"background"});
  expect_in_order(out, {"started 1.6.12", "may_perform_check 1", "did_find_valid_update 1.10.0", "will_download_update",
                        "will_install_update_on_quit", "did_finish_update_cycle", "install", "should_postpone_relaunch",
                        "will_relaunch", "ended", "started 1.10.0"});
  EXPECT_EQ(out.find("did_abort_with_error"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

TEST_F(Update, ABrokenArchiveIsNeverInstalled) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    const char* error;
  };
  const Case cases[] = {
      {"corrupt", {{"corrupt", true}}, "The update archive's signature is not valid."},
      {"longer", {{"extraBytes", 16}}, "The update archive has the wrong size."},
      {"shorter", {{"extraBytes", -16}}, "The update archive has the wrong size."},
      {"truncated", {{"truncate", true}}, "The update could not be downloaded: "},
      {"missing", {{"status", 404}}, "The update could not be downloaded: the server answered 404"},
  };
  offer("1.6.13");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_fault("update-archive", c.fault);
    const auto out = run_host({"background"});
    expect_in_order(out, {"will_download_update", std::string("did_abort_with_error ") + c.error});
    EXPECT_EQ(out.find("will_install_update_on_quit"), std::string::npos) << out;
    EXPECT_EQ(out.find("started 1.6.13"), std::string::npos) << out;
    EXPECT_TRUE(snapshot(bundle()) == old_);
    expect_no_leftovers();
  }
}

TEST_F(Update, AnArchiveSignedWithAnotherKeyIsNeverInstalled) {
  const auto key_file = dir_ / "other.pem";
  {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_file.c_str(), "w"), std::fclose);
    ASSERT_EQ(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  offer("1.6.13", 4, key_file);
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_download_update", "did_abort_with_error The update archive's signature is not valid."});
  EXPECT_EQ(out.find("will_install_update_on_quit"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == old_);
  expect_no_leftovers();
}

TEST_F(Update, AnArchiveWithMoreThanTheApplicationIsNotInstalled) {
  offer("1.6.13", 4, {}, {"escaped.txt"});
  const auto out = run_host({"background"});
  expect_in_order(out, {"will_install_update_on_quit", "install",
                        "did_abort_with_error The update could not be installed: the archive holds something other "
                        "than the application."});
  EXPECT_EQ(out.find("will_relaunch"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == old_);
  expect_no_leftovers();
}

TEST_F(Update, AVersionThatIsNotNewerIsNeitherOfferedNorDownloaded) {
  for (const char* version : {"1.6.12", "1.6.12.0", "1.6.9", "1.5.99", "0.9"}) {
    SCOPED_TRACE(version);
    fs::remove_all(dir_ / "new");
    fs::remove_all(dir_ / "pristine");
    offer(version);
    const auto out = run_host({"background"});
    expect_in_order(out, {"may_perform_check 1", "did_finish_update_cycle", "ended"});
    EXPECT_EQ(out.find("did_find_valid_update"), std::string::npos) << out;
    EXPECT_EQ(service_->requests("update-archive"), 0u);
    EXPECT_TRUE(snapshot(bundle()) == old_);
    expect_no_leftovers();
  }
}

TEST_F(Update, WithoutAutomaticDownloadsABackgroundCheckDownloadsNothing) {
  offer("1.6.13");
  const auto out = run_host({"background-no-download"});
  expect_in_order(out, {"did_find_valid_update 1.6.13", "did_finish_update_cycle", "ended"});
  EXPECT_EQ(out.find("will_download_update"), std::string::npos) << out;
  EXPECT_EQ(service_->requests("update-archive"), 0u);
  EXPECT_TRUE(snapshot(bundle()) == old_);
}

TEST_F(Update, AnUpdateLeftToTheFrameworkIsInstalledWhenTheProgramEnds) {
  offer("1.6.13");
  const auto out = run_host({"background", "quit"});
  expect_in_order(out, {"will_install_update_on_quit", "did_finish_update_cycle", "ended"});
  EXPECT_EQ(out.find("will_relaunch"), std::string::npos) << out;
  EXPECT_EQ(out.find("started 1.6.13"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

TEST_F(Update, TheUserInitiatedCheckAsksAndInstallsOnlyWhenTold) {
  offer("1.6.13");
  auto out = run_host({"user"});
  expect_in_order(out, {"may_perform_check 0", "did_find_valid_update 1.6.13",
                        "A new version of Kelvo Tesk is available: 1.6.13", "did_finish_update_cycle", "ended"});
  EXPECT_EQ(service_->requests("update-archive"), 0u);
  EXPECT_TRUE(snapshot(bundle()) == old_);

  set_env("KELVO_UPDATE_DIALOG_ANSWER", "install");
  out = run_host({"user"});
  expect_in_order(out, {"A new version of Kelvo Tesk is available: 1.6.13", "will_download_update",
                        "should_postpone_relaunch", "will_relaunch", "ended", "started 1.6.13"});
  EXPECT_EQ(out.find("will_install_update_on_quit"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

TEST_F(Update, TheUserInitiatedCheckTellsWhenUpToDateAndWhenItFails) {
  offer("1.6.12");
  auto out = run_host({"user"});
  expect_in_order(out, {"may_perform_check 0", "Kelvo Tesk is up to date.", "did_finish_update_cycle", "ended"});
  EXPECT_EQ(out.find("did_find_valid_update"), std::string::npos) << out;

  service_->set_fault("update-feed", {{"status", 500}, {"body", "{}"}});
  out = run_host({"user"});
  expect_in_order(out, {"The update feed could not be read: the server answered 500",
                        "did_abort_with_error The update feed could not be read: the server answered 500",
                        "did_finish_update_cycle", "ended"});
  EXPECT_TRUE(snapshot(bundle()) == old_);
}

TEST_F(Update, AKilledInstallationLeavesOneCompleteBundle) {
  offer("1.6.13", 400);
  // Reads the host's output until a line, and answers whether it came.
  auto read_until = [](int fd, std::string& seen, const std::string& line) {
    char c;
    while (seen.find("\n" + line + "\n") == std::string::npos && read(fd, &c, 1) == 1) seen += c;
    return seen.find("\n" + line + "\n") != std::string::npos;
  };
  // How long an installation takes here: from the hand-over to the relaunch.
  std::chrono::microseconds window{};
  {
    auto [pid, out_fd] = start_host({"background"});
    std::string seen;
    const bool handed_over = read_until(out_fd, seen, "install");
    const auto begin = std::chrono::steady_clock::now();
    const bool relaunched = read_until(out_fd, seen, "will_relaunch");
    window = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    seen += drain(out_fd);
    close(out_fd);
    reap_all();
    ASSERT_TRUE(handed_over && relaunched) << seen;
    ASSERT_TRUE(snapshot(bundle()) == new_);
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, std::max<long>(1000, window.count() * 6 / 5));
  int old_count = 0;
  int new_count = 0;
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    restore_old();  // temporaries of earlier rounds stay
    auto [pid, out_fd] = start_host({"background"});
    // Wait for the hand-over, then kill at a random moment of the installation.
    std::string seen;
    const bool handed_over = read_until(out_fd, seen, "install");
    if (handed_over) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    drain(out_fd);
    close(out_fd);
    reap_all();
    ASSERT_TRUE(handed_over) << seen;
    const auto now = snapshot(bundle());
    ASSERT_TRUE(now == old_ || now == new_) << "an incomplete bundle after round " << round;
    (now == old_ ? old_count : new_count) += 1;
  }
  std::printf("killed installations: %d left the old bundle, %d the new one\n", old_count, new_count);
  // The next installation removes what the killed ones left.
  restore_old();
  const auto out = run_host({"background"});
  EXPECT_NE(out.find("started 1.6.13"), std::string::npos) << out;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// A host's output read as it comes, line by line.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Reads on to the next line, after the ones found so far, that begins with `prefix`; false when
  // the output ends first.
  bool next(const std::string& prefix) {
    for (;;) {
      for (std::size_t end; (end = text_.find('\n', at_)) != std::string::npos;) {
        const std::string line = text_.substr(at_, end - at_);
        at_ = end + 1;
        if (line.starts_with(prefix)) return true;
      }
      char buffer[512];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // All of the output, read to its end.
  const std::string& rest() {
    text_ += drain(fd_);
    return text_;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_;
  std::string text_;
  std::size_t at_ = 0;
};

// The time printed at the end of the first line that begins with `prefix`; -1 without one.
double time_of(const std::string& out, const std::string& prefix) {
  const auto at = ("\n" + out).find("\n" + prefix);
  if (at == std::string::npos) return -1;
  const auto end = out.find('\n', at);
  const std::string line = out.substr(at, end - at);
  return std::stod(line.substr(line.rfind(' ') + 1));
}

// The application's self-updater holds an automatic update back while an operation runs (past
// the notice's second and two quiet seconds, which alone would have let it through); once the
// operation has ended and two quiet seconds have passed, the bundle is replaced and the new
// version starts.
TEST_F(Update, AnAutomaticUpdateWaitsForTheRunningOperationThenTheNewVersionStarts) {
  offer("1.7.0");
  auto [pid, out_fd] = start_host({"automatic"}, APP_HOST);
  Lines out(out_fd);
  const bool announced = out.next("stage waiting");
  const bool held = announced && out.next("tick") && out.next("tick") && out.next("tick");
  EXPECT_EQ(out.text().find("stage restarting"), std::string::npos) << out.text();
  EXPECT_TRUE(snapshot(bundle()) == old_);
  kill(pid, SIGUSR1);
  const std::string all = out.rest();
  close(out_fd);
  reap_all();
  ASSERT_TRUE(held) << all;
  expect_in_order(all, {"started 1.6.12", "stage found", "stage downloading", "stage waiting", "released",
                        "stage restarting", "ended", "started 1.7.0"});
  EXPECT_GE(time_of(all, "stage restarting") - time_of(all, "released"), 2.0) << all;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// The user chose Install in the framework's window: the framework replaces the bundle and asks to
// relaunch while an operation runs; the relaunch waits for the operation's end and two quiet
// seconds. A user-initiated update shows no stage before the restart.
TEST_F(Update, ARelaunchRequestedDuringAnOperationWaitsForItsEndAndTwoQuietSeconds) {
  offer("1.7.0");
  set_env("KELVO_UPDATE_DIALOG_ANSWER", "install");
  auto [pid, out_fd] = start_host({"user"}, APP_HOST);
  Lines out(out_fd);
  const bool checking = out.next("check 0");
  // The framework reads and installs the update on its own thread; the bundle changes as one step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto new_plist = new_.at("Contents/Info.plist");
  const auto replaced_now = [&] {
    std::ifstream in(bundle() / "Contents/Info.plist", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == new_plist;
  };
  bool replaced = false;
  while (checking && !(replaced = replaced_now()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool held = replaced && out.next("tick") && out.next("tick") && out.next("tick");
  EXPECT_EQ(out.text().find("stage "), std::string::npos) << out.text();
  kill(pid, SIGUSR1);
  const std::string all = out.rest();
  close(out_fd);
  reap_all();
  ASSERT_TRUE(held) << all;
  expect_in_order(all, {"started 1.6.12", "check 0", "A new version of Kelvo Tesk is available: 1.7.0", "released",
                        "stage restarting", "ended", "started 1.7.0"});
  EXPECT_GE(time_of(all, "stage restarting") - time_of(all, "released"), 2.0) << all;
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

// The application killed while the self-update unpacks the new version beside the bundle (held once
// it has written its first bytes, or half of the bundle, see host/hold.hpp), alone or with its
// process group: the bundle is the old one, and after one further start (whose reclaim runs while
// the killed process's id is still taken, as a reused id would be) nothing but the bundle is beside
// it; the next update installs.
TEST_F(Update, AnUpdateKilledWhileItUnpacksLeavesNothingAfterTheNextStart) {
  offer("1.7.0", 40);
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "new" / APP))
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  const std::string staging_prefix = "." + APP + ".update-";
  for (const bool group : {false, true}) {
    for (const bool half_way : {false, true}) {
      SCOPED_TRACE(std::string(group ? "with its process group" : "alone") + (half_way ? ", half-way" : ", first bytes"));
      restore_old();
      const fs::path held = dir_ / "held";
      fs::remove(held);
      testing_support::ScopedEnv hold("KELVO_TEST_HOLD", APP_HOST + " " + std::to_string(half_way ? total / 2 : 1) +
                                                             " " + held.string());
      int pipe_fds[2];
      ASSERT_EQ(pipe(pipe_fds), 0);
      // In a session (and process group) of its own, so that its group can be killed alone.
      const pid_t pid = spawn({"/usr/bin/setsid", (bundle() / "Contents/MacOS" / APP_HOST).string(), "automatic"},
                              pipe_fds[1]);
      close(pipe_fds[1]);
      ASSERT_GT(pid, 0);
      Lines out(pipe_fds[0]);
      const bool waiting = out.next("stage waiting");
      kill(pid, SIGUSR1);  // the operation ends: after two quiet seconds the update installs
      bool reached = false;
      for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           waiting && !(reached = fs::exists(held)) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uintmax_t on_disk = 0;
      for (const auto& name : names_in(apps_)) {
        if (!name.starts_with(staging_prefix)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(apps_ / name))
          if (entry.is_regular_file() && !entry.is_symlink()) on_disk += entry.file_size();
      }
      kill(group ? -pid : pid, SIGKILL);
      close(pipe_fds[0]);
      ASSERT_TRUE(reached) << out.text();
      EXPECT_GT(on_disk, 0u);
      EXPECT_LT(on_disk, total);
      if (half_way) {
        EXPECT_GE(on_disk, total / 2 - std::min<std::uintmax_t>(total / 2, 1 << 20)) << "not half-way";
      }

      // The killed process is reaped only once the start has ended.
      const int start_fd = start_host({"start"}, APP_HOST).second;
      const std::string started = drain(start_fd);
      close(start_fd);
      reap_all();
      EXPECT_NE(started.find("reclaimed"), std::string::npos) << started;
      EXPECT_TRUE(snapshot(bundle()) == old_);
      expect_no_leftovers();
    }
  }
  // The next update installs, and what it leaves is the new bundle alone.
  restore_old();
  auto [pid, out_fd] = start_host({"automatic"}, APP_HOST);
  Lines out(out_fd);
  const bool waiting = out.next("stage waiting");
  kill(pid, SIGUSR1);
  const std::string all = out.rest();
  close(out_fd);
  reap_all();
  ASSERT_TRUE(waiting) << all;
  expect_in_order(all, {"stage restarting", "ended", "started 1.7.0"});
  EXPECT_TRUE(snapshot(bundle()) == new_);
  expect_no_leftovers();
}

}  // namespace
