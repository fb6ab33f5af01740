// The fixture of the update framework's end-to-end tests: application bundles of a version in a
// temporary folder, with the framework and the two test hosts inside (signed as the application),
// update archives made from them, and the service stand-in serving them on a free port.
#pragma once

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

namespace update_test {

inline const std::string APP = "Kelvo Tesk.app";

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program the bundles name as theirs: the one the framework starts after an update.
inline const std::string EXECUTABLE = "kelvo-update-test-host";

inline std::string info_plist(const std::string& version, const std::string& feed) {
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
inline const std::string TEST_HOST = "kelvo-update-test-host";
inline const std::string APP_HOST = "kelvo-update-app-host";

// Who signs a bundle's programs: the application's own identity, another team's, or no one.
enum class Signer { Own, OtherTeam, None };

// Signs `program` as the application's code ("com.kelvoaudio.tesk") with the identity `identity` of the
// build's signing folder ("application", "other-application"): its signature goes to the bundle's
// Contents/_CodeSignature/<file name>.p7s and seals the bundle as it is now.
inline void sign(const fs::path& program, const std::string& identity) {
  auto signed_ok = host::codesign::sign_executable(program, "com.kelvoaudio.tesk",
                                                   fs::path(KELVO_SIGNING_DIR) / (identity + ".pem"),
                                                   fs::path(KELVO_SIGNING_DIR) / (identity + ".key"));
  ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error();
}

// A bundle of `version` at <parent>/Kelvo Tesk.app: both hosts, signed as the application, the
// framework, `files` payload files whose bytes depend on the version, and a symbolic link.
inline void make_bundle(const fs::path& parent, const std::string& version, const std::string& feed, int files,
                 Signer signer = Signer::Own) {
  const fs::path contents = parent / APP / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Frameworks/KelvoUpdate.framework");
  fs::copy_file(KELVO_UPDATE_TEST_HOST, contents / "MacOS" / TEST_HOST);
  fs::copy_file(KELVO_UPDATE_APP_HOST, contents / "MacOS" / APP_HOST);
  fs::copy_file(KELVO_UPDATE_FRAMEWORK, contents / "Frameworks/KelvoUpdate.framework/KelvoUpdate");
  write_file(contents / "Info.plist", info_plist(version, feed));
  std::mt19937_64 random(std::hash<std::string>{}(version));
  for (int i = 0; i < files; ++i) {
    std::string bytes(8192, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    write_file(contents / "Resources" / ("payload-" + std::to_string(i) + ".bin"), version + bytes);
  }
  fs::create_symlink("payload-0.bin", contents / "Resources/current.bin");
  // Signed last, as a release is: each program's signature seals the whole bundle as it is now.
  if (signer != Signer::None) {
    const std::string identity = signer == Signer::Own ? "application" : "other-application";
    for (const auto& program : {TEST_HOST, APP_HOST}) sign(contents / "MacOS" / program, identity);
  }
}

// Every entry below `root`: a file's bytes, a link's target, a folder's or special file's mark.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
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

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline pid_t spawn(const std::vector<std::string>& args, int out_fd) {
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
inline void write_archive(const fs::path& parent, const fs::path& archive_file, const std::map<std::string, unsigned>& modes = {},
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
inline void reap_all() {
  int status = 0;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// Everything left to read from `fd`, to its end.
inline std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Lines of `out` that begin with the texts of `expected` appear in that order.
inline void expect_in_order(const std::string& out, const std::vector<std::string>& expected) {
  const std::string text = "\n" + out;
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = text.find("\n" + line, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in order in:\n" << out;
    at = found + line.size();
  }
}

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

}  // namespace update_test
