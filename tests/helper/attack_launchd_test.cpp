// A local user against the start of the privileged helper, on a host root laid out as a Mac's: system
// folders root's, /private/tmp and /Volumes open to all, the launchd stand-in running as the
// superuser, the application in an /Applications folder its user may write (as a self-update needs).
// `nobody` swaps the application for a copy whose helper program is a script of its own, or whose
// daemon property list names another program, or writes a registration of its own; then it knocks on
// the service's socket. Root's secret stays as it was in every row, the stand-in says in its log why
// it started nothing, and the genuine registration, approval, install and removal succeed in the same
// row. A genuine self-update, made while the helper runs, leaves that helper serving the new
// application: the first install after it succeeds. The start a service manager such as systemd makes
// (`kelvo-launchd start`) checks the same way.
#include "helper_process.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace helper_test;

constexpr const char* LABEL = "com.kelvoaudio.tesk.installer";

class LaunchdAttack : public HelperProcess {
 protected:
  void SetUp() override {
    HelperProcess::SetUp();
    if (HasFatalFailure()) return;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const char* shared : {"private/tmp", "Volumes"})
      fs::permissions(root_ / shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown((root_ / "Applications").c_str(), 65534, 65534), 0);
    write_file(secret(), "root's secret");
    fs::permissions(secret(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(secret().parent_path(), fs::perms::owner_all);
    before_ = secret_state();
  }
  fs::path secret() const { return root_ / "private/var/root/secret"; }
  std::string secret_state() const {
    struct stat st {};
    EXPECT_EQ(::stat(secret().c_str(), &st), 0);
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + read_file(secret());
  }
  // A script that, run as root, changes root's secret.
  std::string evil_script() const { return "#!/bin/sh\necho changed > '" + secret().string() + "'\n"; }

  // Runs the shell script as `nobody`, with `arguments` as its $0, $1, ...
  static Finished as_nobody(const std::string& script, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = AS_NOBODY;
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(std::move(argv));
  }
  // `nobody` moves the application aside and puts a copy of it in its place, changed by `change`
  // (a shell fragment run in the copy's Contents folder, which finds the evil script in "$0").
  void swap_bundle_as_nobody(const std::string& change) {
    const std::string bundle = bundle_.string(), aside = bundle_.string() + ".old";
    ASSERT_EQ(as_nobody("mv '" + bundle + "' '" + aside + "' && cp -R '" + aside + "' '" + bundle + "' && cd '" +
                            bundle + "/Contents' && " + change,
                        {evil_script()})
                  .status,
              0);
  }
  void restore_bundle() {
    fs::remove_all(bundle_);
    fs::rename(bundle_.string() + ".old", bundle_);
  }
  // `nobody` knocks on the service's socket (any program may connect to it), and the stand-in deals
  // with the knock: it refuses the daemon, or it starts something that ends.
  void knock_as_nobody(const std::string& service, const std::string& label) {
    const fs::path socket = root_ / "private/var/run/xpc" / service;
    (void)as_nobody("python3 -c \"import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])\" \"$0\" "
                    "2>/dev/null; true",
                    {socket.string()});
    EXPECT_TRUE(eventually([&] {
      const std::string log = read_file(log_);
      return log.find("refused " + label) != std::string::npos || log.find("exited " + label) != std::string::npos;
    }));
  }
  fs::path service_socket() const { return root_ / "private/var/run/xpc" / LABEL; }

  void expect_genuine_install_and_removal() {
    ASSERT_TRUE(eventually([&] { return fs::exists(service_socket()); }));
    const fs::path package = make_package("Volumes/Pellin/Pellin.pkg", "Pellin");
    const Answer installed = client("install", "Pellin", package.string(), "1", "1", "0");
    EXPECT_EQ(installed.code, 0) << installed.text;
    EXPECT_TRUE(fs::exists(plugin("VST3/Pellin.vst3/Contents/Info.plist")));
    const Answer removed = client("uninstall", "Pellin", "0");
    EXPECT_EQ(removed.code, 0) << removed.text;
    EXPECT_FALSE(fs::exists(plugin("VST3/Pellin.vst3")));
  }

  std::string before_;
};

TEST_F(LaunchdAttack, RootRunsOnlyTheProgramTheRegisteredTeamSigned) {
  enum class Attack { SwappedProgram, SwappedPropertyList, RegistrationOfItsOwn };
  const struct Row {
    std::string name;
    Attack attack;
  } rows[] = {
      {"the helper program swapped for a script", Attack::SwappedProgram},
      {"the daemon property list swapped for one naming another program", Attack::SwappedPropertyList},
      {"a registration the user wrote", Attack::RegistrationOfItsOwn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;

    if (row.attack == Attack::RegistrationOfItsOwn) {
      // The registry open to the user, as it had to be while the application wrote it itself; the
      // user's own daemon, its bundle in a shared folder, registered and approved by the user.
      const fs::path registry = root_ / "private/var/db/com.apple.backgroundtaskmanagement";
      fs::create_directories(registry);
      ASSERT_EQ(::chown(registry.c_str(), 65534, 65534), 0);
      const std::string evil = (root_ / "private/tmp/Evil.app").string();
      const std::string plist =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
          "<key>Label</key><string>com.evil</string>"
          "<key>BundleProgram</key><string>Contents/Resources/evil</string>"
          "<key>MachServices</key><dict><key>com.evil</key><true/></dict></dict></plist>";
      const std::string record =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
          "<key>Bundle</key><string>" + evil + "</string><key>Team</key><string>" + TEAM + "</string>"
          "<key>Registered</key><true/><key>Approved</key><true/></dict></plist>";
      const std::string script =
          "mkdir -p \"$0/Contents/Resources\" \"$0/Contents/Library/LaunchDaemons\" && printf '%s' \"$1\" > "
          "\"$0/Contents/Resources/evil\" && chmod 755 \"$0/Contents/Resources/evil\" && printf '%s' \"$2\" > "
          "\"$0/Contents/Library/LaunchDaemons/com.evil.plist\" && printf '%s' \"$3\" > \"$4/com.evil.plist\"";
      ASSERT_EQ(as_nobody(script, {evil, evil_script(), plist, record, registry.string()}).status, 0);
    }
    start_launchd();
    enable();

    if (row.attack == Attack::SwappedProgram) {
      swap_bundle_as_nobody("printf '%s' \"$0\" > Resources/KelvoTeskInstallerHelper");
      knock_as_nobody(LABEL, LABEL);
    } else if (row.attack == Attack::SwappedPropertyList) {
      swap_bundle_as_nobody("printf '%s' \"$0\" > Resources/other && chmod 755 Resources/other && sed -i "
                            "'s#Contents/Resources/KelvoTeskInstallerHelper#Contents/Resources/other#' "
                            "Library/LaunchDaemons/" + std::string(DAEMON_PLIST));
      // launchd reads the property list anew when it starts (at the next boot).
      launchd_->terminate();
      ASSERT_EQ(launchd_->wait(), 0);
      launchd_.reset();
      start_launchd();
      ASSERT_TRUE(eventually([&] {
        return fs::exists(service_socket()) || read_file(log_).find("refused " + std::string(LABEL)) != std::string::npos;
      }));
      knock_as_nobody(LABEL, LABEL);
    } else if (fs::exists(root_ / "private/var/run/xpc/com.evil")) {
      knock_as_nobody("com.evil", "com.evil");
    }
    EXPECT_EQ(secret_state(), before_);

    if (row.attack == Attack::RegistrationOfItsOwn) {
      EXPECT_EQ(read_file(log_).find("started com.evil"), std::string::npos);
      EXPECT_NE(read_file(log_).find("moved aside a registry that was not launchd's own"), std::string::npos);
    } else {
      // One line says why; the application finds no service to connect to, which it reports as the
      // service not being available.
      EXPECT_NE(read_file(log_).find("refused " + std::string(LABEL)), std::string::npos) << read_file(log_);
      const Answer refused = client("uninstall", "Pellin", "0");
      EXPECT_EQ(refused.code, 2) << refused.text;
      restore_bundle();
    }
    expect_genuine_install_and_removal();
    EXPECT_EQ(secret_state(), before_);
  }
}

TEST_F(LaunchdAttack, TheHelperStartedBeforeASelfUpdateServesTheUpdatedApplication) {
  start_launchd();
  enable();
  ASSERT_TRUE(eventually([&] { return fs::exists(service_socket()); }));
  // A connection held open keeps the helper that serves it running through the update.
  Process holder(std::vector<std::string>{client_.string(), "hold"});
  ASSERT_EQ(holder.read_line(), "held");

  // The genuine update: both programs of a new version (one more byte each), signed again by the
  // team, the new bundle swapped in and the old one deleted.
  const fs::path staged = root_ / "Applications/.update/Kelvo Tesk.app";
  fs::create_directories(staged.parent_path());
  fs::copy(bundle_, staged, fs::copy_options::recursive);
  const std::pair<const char*, const char*> programs[] = {
      {"Contents/MacOS/kelvo-tesk", "com.kelvoaudio.tesk"},
      {"Contents/Resources/KelvoTeskInstallerHelper", "com.kelvoaudio.tesk.installer"}};
  for (const auto& [program, identifier] : programs) std::ofstream(staged / program, std::ios::app | std::ios::binary) << '\0';
  for (const auto& [program, identifier] : programs) {
    auto signed_ok = host::codesign::sign_executable(staged / program, identifier, SIGNING / "application.pem",
                                                     SIGNING / "application.key");
    ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error();
  }
  const fs::path old = root_ / "Applications/.update/Kelvo Tesk.old.app";
  fs::rename(bundle_, old);
  fs::rename(staged, bundle_);
  fs::remove_all(old);

  const fs::path package = make_package("Volumes/Quilem/Quilem.pkg", "Quilem");
  const Answer installed = client("install", "Quilem", package.string(), "1", "1", "0");
  EXPECT_EQ(installed.code, 0) << installed.text;
  EXPECT_TRUE(fs::exists(plugin("VST3/Quilem.vst3/Contents/Info.plist")));
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  // The one helper started before the update served the install.
  const std::string log = read_file(log_);
  std::size_t starts = 0;
  for (auto at = log.find("started " + std::string(LABEL)); at != std::string::npos;
       at = log.find("started " + std::string(LABEL), at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
  const Answer removed = client("uninstall", "Quilem", "0");
  EXPECT_EQ(removed.code, 0) << removed.text;
}

TEST_F(LaunchdAttack, TheStartASystemServiceManagerMakesIsTheSameVerifiedStart) {
  start_launchd();
  enable();
  // The service manager takes launchd's place: it holds the service's socket and, on a knock, runs the
  // verified start with the socket handed over.
  launchd_->terminate();
  ASSERT_EQ(launchd_->wait(), 0);
  launchd_.reset();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, service_socket().c_str());
  host::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket.get(), 8), 0);
  ::chmod(service_socket().c_str(), 0666);
  auto start = [&] {
    return runtime::Child::start(KELVO_LAUNCHD_EXE, {"start", DAEMON_PLIST}, {.listen_descriptors = {socket.get()}});
  };

  auto genuine = start();
  ASSERT_TRUE(genuine.has_value()) << genuine.error();
  const Answer served = client("uninstall", "Ondrail", "0");
  EXPECT_EQ(served.code, 0) << served.text;
  genuine->terminate();
  genuine->wait();

  swap_bundle_as_nobody("printf '%s' \"$0\" > Resources/KelvoTeskInstallerHelper");
  auto swapped = start();
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  std::optional<runtime::ProcessEnd> end;
  EXPECT_TRUE(eventually([&] { return (end = swapped->try_wait()).has_value(); }));
  EXPECT_EQ(end ? end->status : -1, 78);
  EXPECT_NE(read_file(log_).find("refused " + std::string(DAEMON_PLIST) + ": "), std::string::npos) << read_file(log_);
  EXPECT_EQ(secret_state(), before_);
}

}  // namespace
