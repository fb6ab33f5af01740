// The update framework end to end: an application bundle of this version in a temporary folder,
// with the framework and a test host inside, reads the feed of a service stand-in on a free port
// of its own, downloads, verifies and installs a newer bundle and relaunches it. Broken or not
// newer updates are never installed; a SIGKILL at any moment of an installation leaves one
// complete bundle.
#include "temp_home.hpp"

#include "service.hpp"

#include "host/codesign/codesign.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string APP = "Kelvo Tesk.app";

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program the bundles name as theirs: the one the framework starts after an update.
const std::string EXECUTABLE = "kelvo-update-test-host";

std::string info_plist(const std::string& version, const std::string& feed) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>" + EXECUTABLE + "</string>"
         "<key>CFBundleIdentifier</key><string>com.kelvoaudio.tesk</string>"
         "<key>CFBundleName</key><string>Kelvo Tesk</string>"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
         "<key>SUFeedURL</key><string>" + feed + "</string>"
         "<key>SUPublicEDKey</key><string>" KELVO_UPDATE_PUBLIC_KEY "</string>"
         "</dict></plist>\n";
}

// The programs a bundle holds: the framework's test host, and the application's self-updater.
const std::string TEST_HOST = "kelvo-update-test-host";
const std::string APP_HOST = "kelvo-update-app-host";

// Who signs a bundle's programs: the application's own identity, another team's, or no one.
enum class Signer { Own, OtherTeam, None };

// A bundle of `version` at <parent>/Kelvo Tesk.app: both hosts, signed as the application, the
// framework, `files` payload files whose bytes depend on the version, and a symbolic link.
void make_bundle(const fs::path& parent, const std::string& version, const std::string& feed, int files,
                 Signer signer = Signer::Own) {
  const fs::path contents = parent / APP / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Frameworks/KelvoUpdate.framework");
  fs::copy_file(KELVO_UPDATE_TEST_HOST, contents / "MacOS" / TEST_HOST);
  fs::copy_file(KELVO_UPDATE_APP_HOST, contents / "MacOS" / APP_HOST);
  fs::copy_file(KELVO_UPDATE_FRAMEWORK, contents / "Frameworks/KelvoUpdate.framework/KelvoUpdate");
  write_file(contents / "Info.plist", info_plist(version, feed));
  if (signer != Signer::None) {
    const std::string identity = signer == Signer::Own ? "application" : "other-application";
    for (const auto& program : {TEST_HOST, APP_HOST}) {
      auto signed_ok = host::codesign::sign_executable(contents / "MacOS" / program, "com.kelvoaudio.tesk",
                                                       fs::path(KELVO_SIGNING_DIR) / (identity + ".pem"),
                                                       fs::path(KELVO_SIGNING_DIR) / (identity + ".key"));
      ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error();
    }
  }
  std::mt19937_64 random(std::hash<std::string>{}(version));
  for (int i = 0; i < files; ++i) {
    std::string bytes(8192, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    write_file(contents / "Resources" / ("payload-" + std::to_string(i) + ".bin"), version + bytes);
  }
  fs::create_symlink("payload-0.bin", contents / "Resources/current.bin");
}

// Every entry below `root`: a file's bytes, a link's target, a folder's or special file's mark.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto key = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      out[key] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[key] = "/";
    } else if (!entry.is_regular_file()) {
      out[key] = "special";  // a FIFO or a device is never opened: a FIFO would wait for a writer
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      out[key] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A member written into an update archive besides the bundle's own files.
struct Extra {
  std::string path;  // below the archive's root, e.g. "Kelvo Tesk.app/Contents/x"
  unsigned type;     // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR, AE_IFBLK (tar holds no sockets)
  unsigned mode;
  std::string link = {};  // a symbolic link's target
};

// Writes a gzip-compressed tar archive of everything below `parent` (paths relative to it, modes as
// on disk unless `modes` names the path), then the extra members.
void write_archive(const fs::path& parent, const fs::path& archive_file, const std::map<std::string, unsigned>& modes = {},
                   const std::vector<Extra>& extra = {}) {
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(out.get());
  archive_write_set_format_pax_restricted(out.get());
  ASSERT_EQ(archive_write_open_filename(out.get(), archive_file.c_str()), ARCHIVE_OK);
  auto add = [&](const std::string& path, unsigned type, unsigned mode, const std::string& link, const std::string& data) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), mode);
    if (type == AE_IFLNK) archive_entry_set_symlink(entry.get(), link.c_str());
    if (type == AE_IFCHR || type == AE_IFBLK) archive_entry_set_rdev(entry.get(), makedev(1, 3));
    archive_entry_set_size(entry.get(), type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
    ASSERT_EQ(archive_write_header(out.get(), entry.get()), ARCHIVE_OK) << archive_error_string(out.get());
    if (!data.empty()) archive_write_data(out.get(), data.data(), data.size());
  };
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(parent)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string name = path.lexically_relative(parent).string();
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    const auto mode = modes.contains(name) ? modes.at(name) : (st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      add(name, AE_IFLNK, mode, fs::read_symlink(path).string(), "");
    } else if (S_ISDIR(st.st_mode)) {
      add(name, AE_IFDIR, mode, "", "");
    } else {
      std::ifstream in(path, std::ios::binary);
      add(name, AE_IFREG, mode, "", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  for (const auto& e : extra) add(e.path, e.type, e.mode, e.link, e.type == AE_IFREG ? "extra" : "");
  ASSERT_EQ(archive_write_close(out.get()), ARCHIVE_OK);
}

// Waits for every process left to this one: its children and, as the subreaper, the relaunched
// programs whose parents have ended.
void reap_all() {
  int status = 0;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// Everything left to read from `fd`, to its end.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void expect_in_order(const std::string& out, const std::vector<std::string>& expected);

class Update : public testing_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tmp_ = dir_ / "tmp";
    apps_ = dir_ / "apps";
    fs::create_directories(tmp_);
    fs::create_directories(apps_);
    // No display (the framework shows no window), no session bus, temporary files in the test's folder.
    set_env("TMPDIR", tmp_.string());
    set_env("XDG_STATE_HOME", (dir_ / "xdg-state").string());
    set_env("DISPLAY", std::nullopt);
    set_env("WAYLAND_DISPLAY", std::nullopt);
    set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    set_env("KELVO_UPDATE_DIALOG_ANSWER", std::nullopt);
    // The host root trusts the development anchor, as the maker's machines trust theirs.
    fs::create_directories(root_ / "System/Library/Keychains");
    fs::copy_file(fs::path(KELVO_SIGNING_DIR) / "anchor.pem", root_ / "System/Library/Keychains/anchors.pem");
  }

  void TearDown() override {
    service_.reset();
    env_extra_.clear();
    TempHome::TearDown();
  }

  void set_env(const char* name, const std::optional<std::string>& value) { env_extra_.emplace_back(name, value); }

  // Starts the stand-in offering `version` (a bundle made here, archived with tar) and places the
  // 1.6.12 bundle that reads its feed in apps/.
  // `beside` names files archived next to the bundle folder.
  void offer(const std::string& version, int files = 4, const fs::path& key = {}, const std::vector<std::string>& beside = {}) {
    make_bundle(dir_ / "new", version, "https://127.0.0.1:1/unused", files);
    new_ = snapshot(dir_ / "new" / APP);
    const auto archive = dir_ / "update.tar.gz";
    std::vector<std::string> tar_args = {"/bin/tar", "-C", (dir_ / "new").string(), "-czf", archive.string(), APP};
    for (const auto& name : beside) {
      write_file(dir_ / "new" / name, "not part of the application");
      tar_args.push_back(name);
    }
    pid_t tar = spawn(tar_args, -1);
    int status = 0;
    ASSERT_EQ(waitpid(tar, &status, 0), tar);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    serve(archive, version, files, key);
  }

  // Starts the stand-in with its feed offering `feed_version` and the archive at `archive` (signed
  // with `key`, the build's update key when empty) and places the 1.6.12 bundle that reads that feed
  // in apps/.
  void serve(const fs::path& archive, const std::string& feed_version, int files = 4, const fs::path& key = {},
             const std::string& running = "1.6.12") {
    standin::Service::Options options;
    options.certificate = KELVO_SERVICE_CERTIFICATE;
    options.key = KELVO_SERVICE_KEY;
    options.update_archive = archive;
    options.update_version = feed_version;
    options.update_key = key;
    service_.reset();
    service_ = std::make_unique<standin::Service>(options);
    fs::remove_all(dir_ / "pristine");
    make_bundle(dir_ / "pristine", running, service_->base_url() + "/updates/feed", files);
    old_ = snapshot(dir_ / "pristine" / APP);
    restore_old();
  }

  void restore_old() {
    fs::remove_all(bundle());
    fs::copy(dir_ / "pristine" / APP, bundle(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  fs::path bundle() const { return apps_ / APP; }

  // A fresh bundle of `version` in new/, signed by `signer`, that `edit` may change; returns the
  // archive of it that write_archive makes.
  fs::path archive_of(const std::string& version, Signer signer = Signer::Own,
                      const std::function<void(const fs::path&)>& edit = {},
                      const std::map<std::string, unsigned>& modes = {}, const std::vector<Extra>& extra = {}) {
    fs::remove_all(dir_ / "new");
    make_bundle(dir_ / "new", version, "https://127.0.0.1:1/unused", 4, signer);
    if (edit) edit(dir_ / "new" / APP);
    new_ = snapshot(dir_ / "new" / APP);
    const auto archive = dir_ / "update.tar.gz";
    write_archive(dir_ / "new", archive, modes, extra);
    return archive;
  }

  // A background check refused the update with `error` (after the hand-over): nothing changed and
  // nothing was started.
  void expect_refused(const std::string& error) {
    const auto out = run_host({"background"});
    expect_in_order(out, {"will_install_update_on_quit", "install",
                          "did_abort_with_error The update could not be installed: " + error + "."});
    EXPECT_EQ(out.find("will_relaunch"), std::string::npos) << out;
    EXPECT_EQ(out.find("started 99.0"), std::string::npos) << out;
    EXPECT_TRUE(snapshot(bundle()) == old_);
    expect_no_leftovers();
  }

  // Starts the bundle's host with `args`; returns its process and the reading end of the pipe that
  // gets its output and that of its relaunched successor.
  std::pair<pid_t, int> start_host(const std::vector<std::string>& args, const std::string& program = TEST_HOST) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    std::vector<std::string> argv = {(bundle() / "Contents/MacOS" / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, pipe_fds[1]);
    close(pipe_fds[1]);
    EXPECT_GT(pid, 0);
    return {pid, pipe_fds[0]};
  }

  // Runs the bundle's host with `args` and returns all it and its relaunched successor wrote.
  std::string run_host(const std::vector<std::string>& args) {
    auto [pid, out_fd] = start_host(args);
    std::string out = drain(out_fd);
    close(out_fd);
    reap_all();
    return out;
  }

  // The bundle's folder holds nothing but the bundle, and no temporary download is left.
  void expect_no_leftovers() {
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{APP});
    EXPECT_TRUE(names_in(tmp_).empty());
  }

  fs::path tmp_, apps_;
  std::map<std::string, std::string> old_, new_;
  std::unique_ptr<standin::Service> service_;
  std::list<testing_support::ScopedEnv> env_extra_;
};

// Lines of `out` that begin with the texts of `expected` appear in that order.
void expect_in_order(const std::string& out, const std::vector<std::string>& expected) {
  const std::string text = "\n" + out;
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = text.find("\n" + line, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in order in:\n" << out;
    at = found + line.size();
  }
}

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

}  // namespace
