// The native bridge and the back end's install-service functions, in process: daemon states, the
// request/reply exchange against a scripted service, buffers, and the status the interface sees.
#include "installer/install_service.hpp"
#include "installer/update_activity.hpp"
#include "native/install_service.h"
#include "native/install_service_internal.hpp"

#include "host/services/services.hpp"
#include "support.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

namespace {

using namespace helper_test;
using host::services::AppService;

constexpr const char* PLIST = "com.kelvoaudio.tesk.installer.plist";

class Bridge : public HostRoot {
 protected:
  // A bundle with (or without) the daemon's property list and program.
  fs::path make_bundle(const std::string& name, bool plist, bool program) {
    // Each bundle gets its own folder by name, so several bundles can coexist in one test without
    // sharing a property list or program.
    fs::path bundle = root_ / "Applications" / (name + ".app");
    fs::create_directories(bundle / "Contents/MacOS");
    if (plist) write_file(bundle / "Contents/Library/LaunchDaemons" / PLIST, read_file(KELVO_DAEMON_PLIST));
    if (program) {
      // The helper program is only a script header with owner permissions, because only its
      // presence is checked here: as DaemonStatesAndTheBundleCheck shows, a missing program or
      // property list gives state 2.
      write_file(bundle / "Contents/Resources/KelvoTeskInstallerHelper", "#!/bin/sh\n");
      fs::permissions(bundle / "Contents/Resources/KelvoTeskInstallerHelper", fs::perms::owner_all);
    }
    return bundle;
  }
  // Registers the daemon of `bundle` as its application does: a signed stand-in of the application
  // in the bundle asks launchd, which must run meanwhile. The client's answer.
  std::string register_bundle(const fs::path& bundle) {
    const fs::path client = bundle / "Contents/MacOS/kelvo-tesk";
    // The signed client is placed once per bundle, so registering the same bundle again reuses the
    // program already there.
    if (!fs::exists(client)) place_program(KELVO_CLIENT_EXE, client, "com.kelvoaudio.tesk");
    return run({client.string(), "register"}).output;
  }
  // Registers and approves the daemon, so the running program's service reads as enabled.
  void enable_daemon() {
    LaunchdStandin launchd;
    (void)register_bundle(make_bundle("Registered", true, true));
    ASSERT_TRUE(host::services::set_approved(PLIST, true).has_value());
  }
  void save_settings(bool au, bool vst3, bool custom) {
    app::TeskSettings s;
    s.installAudioUnit = au;
    s.installVst3 = vst3;
    s.customVst3Enabled = custom;
    // The VST3 folder is created even when the custom folder is off, so any custom setting always
    // names a folder that exists.
    s.customVst3Directory = custom ? (home_ / "VST3").string() : "";
    fs::create_directories(home_ / "VST3");
    ASSERT_TRUE(app::save_settings_to_disk(s).has_value());
  }
};

// A scripted service: accepts one connection, reads one request and answers with `reply` (raw
// none: keep the connection open without answering until the client goes, or close it at once).
class ScriptedService {
 public:
  // Binds the helper's service path before any client connects. bind fails when the path already
  // exists, which is why every test removes the socket file between two services.
  explicit ScriptedService(std::optional<host::xpc::Dictionary> reply, bool hang = true) {
    fs::path path = host::xpc::mach_service_path(kelvo_native::HELPER_SERVICE);
    fs::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd_, 4);
    thread_ = std::thread([this, reply, hang] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      // The service accepts the client: only then does it send its request.
      const std::string ready = host::xpc::encode_frame({host::xpc::FrameKind::Ready, 0, host::xpc::Dictionary{}});
      (void)::send(peer, ready.data(), ready.size(), MSG_NOSIGNAL);
      host::xpc::FrameReader reader;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        // A frame split across reads yields an empty result and the loop waits for more bytes. A
        // read that is no frame is skipped the same way.
        auto frame = reader.next();
        if (!frame || !*frame) continue;
        request_ = std::get<host::xpc::Dictionary>((*frame)->object);
        if (!reply && hang) continue;  // never answer; wait for the client to give up
        if (!reply) break;             // close without answering
        // The reply reuses the request's number, so the client can match it to what it sent.
        std::string bytes = host::xpc::encode_frame({host::xpc::FrameKind::Reply, (*frame)->number, *reply});
        (void)::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        break;
      }
      ::close(peer);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so join returns
  // even when no client ever connected.
  ~ScriptedService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The last dictionary request the thread read; it stays empty if no complete request arrived.
  host::xpc::Dictionary request_;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A bundle that has both the property list and the program but is not registered reads 3, and
// either one missing reads 2. Registering the full bundle gives 4 until approval, approval gives
// 0, and unregistering returns it to 3. Each case uses its own bundle, B0 to B3.
TEST_F(Bridge, DaemonStatesAndTheBundleCheck) {
  struct Case {
    bool plist, program;
    int state;
  } cases[] = {{true, true, 3}, {false, true, 2}, {true, false, 2}, {false, false, 2}};
  int i = 0;
  for (const auto& c : cases) {
    auto service = AppService::daemon(PLIST, make_bundle("B" + std::to_string(i++), c.plist, c.program));
    EXPECT_EQ(kelvo_native::serviceState(service), c.state) << c.plist << c.program;
  }
  auto service = AppService::daemon(PLIST, make_bundle("Full", true, true));
  LaunchdStandin launchd;
  EXPECT_NE(register_bundle(service.bundle()), "0\t\n");  // awaits approval, reported as not permitted
  EXPECT_EQ(kelvo_native::serviceState(service), 4);
  ASSERT_TRUE(host::services::set_approved(PLIST, true).has_value());
  EXPECT_EQ(kelvo_native::serviceState(service), 0);
  ASSERT_TRUE(service.unregister_service().has_value());
  EXPECT_EQ(kelvo_native::serviceState(service), 3);
}

// With the system version at 12.7.4, status and enabling report 5, while install and removal
// report 2 without writing into the buffer and without opening login items.
TEST_F(Bridge, OlderSystemsHaveNoServiceAndNoHelper) {
  enable_daemon();
  set_version("12.7.4");
  EXPECT_EQ(kelvo_installer_status(), 5);
  char buffer[1024] = {};
  EXPECT_EQ(kelvo_enable_installer(buffer, sizeof buffer), 5);
  EXPECT_EQ(kelvo_helper_install("Pellin", "/Volumes/P/P.pkg", true, true, false, buffer, sizeof buffer), 2);
  EXPECT_EQ(kelvo_helper_uninstall("Pellin", 0, buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(host::services::login_items_openings(), 0);

  save_settings(true, true, false);
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::LegacyInstaller);
  EXPECT_EQ(installer::enable_install_service(), InstallServiceStatus::LegacyInstaller);
  // With the Audio Unit off and a custom VST3 folder set, the back end reports NotRequired even on
  // the older system.
  save_settings(false, true, true);
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::NotRequired);
  EXPECT_EQ(installer::helper_uninstall("Pellin"), installer::HelperRemoval::NotAvailable);
  EXPECT_EQ(installer::helper_install("Pellin", "/p.pkg", true, false),
            std::unexpected(std::string("install_service_unavailable: The Kelvo Tesk installer service is not available.")));
}

// Each case runs the bridge against a fresh scripted service. An ok of true gives 0 and no text. A
// false or missing ok gives 1 with the service's error text. An ok that is no boolean gives the
// generic text. A 1500-character error is cut to 1023 characters plus the terminator. A silent
// service gives the timeout text, and a closed connection gives the stopped text.
TEST_F(Bridge, ExchangeWithTheService) {
  enable_daemon();
  char buffer[1024];
  auto send = [&](const host::xpc::Dictionary& request, std::chrono::milliseconds wait) {
    std::memset(buffer, 0, sizeof buffer);
    return kelvo_native::sendMessage(request, buffer, sizeof buffer, wait);
  };
  const host::xpc::Dictionary request{{"operation", std::string("uninstall")}, {"product", std::string("Quilem")}};
  // No service listening.
  EXPECT_EQ(send(request, std::chrono::seconds(5)), 2);
  EXPECT_STREQ(buffer, "Kelvo Tesk could not connect to its installer service.");
  struct Case {
    std::optional<host::xpc::Dictionary> reply;
    int code;
    std::string text;
    bool hang = true;
  } cases[] = {
      {host::xpc::Dictionary{{"ok", true}}, 0, ""},
      {host::xpc::Dictionary{{"ok", false}, {"error", std::string("The requested product removal is not allowed.")}}, 1,
       "The requested product removal is not allowed."},
      {host::xpc::Dictionary{{"error", std::string("no ok")}}, 1, "no ok"},
      {host::xpc::Dictionary{{"ok", std::string("true")}}, 1, "The installer service returned an unknown error."},
      {host::xpc::Dictionary{{"ok", false}, {"error", std::string(1500, 'e')}}, 1, std::string(1023, 'e')},
      {std::nullopt, 1, "The Kelvo Tesk installer service timed out."},
      {std::nullopt, 1, "The Kelvo Tesk installer service stopped responding.", false},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.reply, c.hang);
    // The wait is 30 s wherever a reply or a close is expected, and only 300 ms for the service
    // that never answers, so the timeout case ends quickly.
    EXPECT_EQ(send(request, std::chrono::milliseconds(c.reply || !c.hang ? 30000 : 300)), c.code);
    EXPECT_EQ(std::string(buffer), c.text);
    // This checks the terminator at the buffer's last byte, which matters most for the
    // 1500-character error that fills it.
    EXPECT_EQ(buffer[1023], '\0');
    fs::remove(host::xpc::mach_service_path(kelvo_native::HELPER_SERVICE));
  }
}

// An install request carries six keys. The invalid byte 0xFF in the package path arrives as
// U+FFFD, which is the bytes EF BF BD.
TEST_F(Bridge, RequestsCarryWhatTheHelperReads) {
  enable_daemon();
  {
    ScriptedService service(host::xpc::Dictionary{{"ok", true}});
    EXPECT_TRUE(installer::helper_install("Pellin", "/Volumes/P/\xff.pkg", true, false).has_value());
    EXPECT_EQ(service.request_.size(), 6u);
    EXPECT_EQ(*host::xpc::get_string(service.request_, "package"), "/Volumes/P/\xEF\xBF\xBD.pkg");
    EXPECT_TRUE(host::xpc::get_bool(service.request_, "audioUnit"));
    EXPECT_FALSE(host::xpc::get_bool(service.request_, "standalone"));
  }
  fs::remove(host::xpc::mach_service_path(kelvo_native::HELPER_SERVICE));
  {
    ScriptedService service(host::xpc::Dictionary{{"ok", false}});
    auto removal = installer::helper_uninstall("Quilem");
    // An ok of false with no error key yields the unknown-error text, while an empty error string
    // yields the failed text in the blocks below.
    EXPECT_EQ(removal, std::unexpected(std::string("The installer service returned an unknown error.")));
    EXPECT_EQ(*host::xpc::get_string(service.request_, "operation"), "uninstall");
  }
  fs::remove(host::xpc::mach_service_path(kelvo_native::HELPER_SERVICE));
  {
    // A failure without a text is never blank, for a removal as for an install.
    ScriptedService service(host::xpc::Dictionary{{"ok", false}, {"error", std::string()}});
    EXPECT_EQ(installer::helper_uninstall("Quilem"),
              std::unexpected(std::string("The Kelvo Tesk installer service failed.")));
  }
  fs::remove(host::xpc::mach_service_path(kelvo_native::HELPER_SERVICE));
  {
    ScriptedService service(host::xpc::Dictionary{{"ok", false}, {"error", std::string()}});
    EXPECT_EQ(installer::helper_install("Pellin", "/p.pkg", true, false),
              std::unexpected(std::string("The Kelvo Tesk installer service failed.")));
  }
  // The string_view lengths keep the embedded NUL that a C string would cut off, and each such
  // name or path is rejected with its own text.
  EXPECT_EQ(installer::helper_install(std::string_view("Pel\0lin", 7), "/p.pkg", true, false),
            std::unexpected(std::string("The product name is invalid.")));
  EXPECT_EQ(installer::helper_install("Pellin", std::string_view("/p\0.pkg", 7), true, false),
            std::unexpected(std::string("The package path is invalid.")));
  EXPECT_EQ(installer::helper_uninstall(std::string_view("Q\0", 2)),
            std::unexpected(std::string("The product name is invalid.")));
}

// The test program has no bundle of its own, so until a bundle is registered the status is
// Unavailable, except when the settings make the service unnecessary.
TEST_F(Bridge, BackEndStatusAndEnabling) {
  // This test program is no application bundle: the never-registered daemon is unavailable.
  save_settings(true, false, false);
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::Unavailable);
  EXPECT_EQ(installer::enable_install_service(), InstallServiceStatus::Unavailable);
  // Only Audio Unit off and a custom VST3 folder make the service unnecessary.
  save_settings(false, true, true);
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::NotRequired);
  save_settings(false, true, false);
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::Unavailable);

  LaunchdStandin launchd;
  (void)register_bundle(make_bundle("Registered", true, true));
  EXPECT_EQ(installer::install_service_status(), InstallServiceStatus::RequiresApproval);
  EXPECT_EQ(installer::enable_install_service(), InstallServiceStatus::RequiresApproval);
  // Enabling while approval is pending opens login items once. Enabling after approval leaves the
  // count at 1.
  EXPECT_EQ(host::services::login_items_openings(), 1);
  ASSERT_TRUE(host::services::set_approved(PLIST, true).has_value());
  EXPECT_EQ(installer::enable_install_service(), InstallServiceStatus::Enabled);
  EXPECT_EQ(host::services::login_items_openings(), 1);

  // While the self-updater holds a claimed restart, enabling is refused by the activity gate.
  updater::ACTIVITY->set_frontend_busy(false);
  // The restart is claimed once the front end is no longer busy. cancel_restart below releases it,
  // so the shared ACTIVITY state does not carry into other tests.
  ASSERT_TRUE(eventually([] { return updater::ACTIVITY->can_restart(true); }, std::chrono::seconds(10)));
  EXPECT_EQ(installer::enable_install_service(), std::unexpected(std::string(UpdateActivity::UPDATE_IN_PROGRESS)));
  updater::ACTIVITY->cancel_restart();
}

// An 8-byte buffer holds 7 characters and the terminator, so "abcdefghijk" becomes "abcdefg". A
// null buffer or a size of 0 writes nothing, leaving the earlier "ab".
TEST(BridgeText, CopiesAreCutAndAlwaysTerminated) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  kelvo_native::copy_text("abcdefghijk", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  kelvo_native::copy_text("ab", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "ab");
  kelvo_native::copy_text("abc", nullptr, 8);  // nothing to write into
  kelvo_native::copy_text("abc", buffer, 0);
  EXPECT_STREQ(buffer, "ab");
}

// Code 0 maps to Enabled, 3 to NotRegistered, 4 to RequiresApproval and 5 to LegacyInstaller, and
// every other code tried maps to Unavailable. Admission refuses NotRegistered and RequiresApproval
// with the approval text, also refuses Unavailable, and admits the remaining three states.
TEST(InstallServiceStatus, NamesMappingAndAdmission) {
  using S = InstallServiceStatus;
  EXPECT_EQ(nlohmann::json(S(S::RequiresApproval)).dump(), "\"requiresApproval\"");
  EXPECT_EQ(installer::status_from_code(0), S::Enabled);
  EXPECT_EQ(installer::status_from_code(3), S::NotRegistered);
  EXPECT_EQ(installer::status_from_code(4), S::RequiresApproval);
  EXPECT_EQ(installer::status_from_code(5), S::LegacyInstaller);
  for (int code : {1, 2, 6, -1}) EXPECT_EQ(installer::status_from_code(code), S::Unavailable);
  const std::string approval = "install_service_approval_required: Approve the Kelvo Tesk installer service before installing.";
  EXPECT_EQ(S::check_admission(S::NotRegistered), std::unexpected(approval));
  EXPECT_EQ(S::check_admission(S::RequiresApproval), std::unexpected(approval));
  EXPECT_FALSE(S::check_admission(S::Unavailable).has_value());
  for (auto ok : {S::Enabled, S::LegacyInstaller, S::NotRequired}) EXPECT_TRUE(S::check_admission(ok).has_value());
}

}  // namespace
