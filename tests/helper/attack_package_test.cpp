// A local user against the package an install request names: folders swapped to links while the
// helper works, the package swapped to a FIFO, a huge sparse package, and a certificate of another
// team that merely names ours. The real signed helper serves the real client; after each attack
// nothing was installed, nothing outside the allowed places changed, and the application's own
// request is still answered promptly.
#include "helper_process.hpp"

#include "requests.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace {

using namespace helper_test;

constexpr const char* LOCATION = "The installer package could not be read from a supported location.";
constexpr const char* TOO_LARGE = "The installer package is larger than any Kelvo Audio installer.";
constexpr const char* NOT_VERIFIED = "The installer package could not be verified as a Kelvo Audio package.";
constexpr auto PROMPTLY = std::chrono::seconds(30);

class PackageAttack : public HelperProcess {
 protected:
  void SetUp() override {
    HelperProcess::SetUp();
    start_launchd();
    enable();
  }

  // The client's answer, or nothing when none came within the limit (the client is then stopped).
  std::optional<Answer> answer_within(std::chrono::seconds limit, const std::vector<std::string>& args) {
    Process p(client_argv(client_, args));
    p.close_stdin();
    const std::string line = p.read_line(limit);
    if (line.empty()) {
      p.terminate();
      p.wait();
      return std::nullopt;
    }
    p.wait();
    return parse_answer(line);
  }
  std::optional<Answer> install(const fs::path& package, const std::string& product = "Quilem") {
    return answer_within(PROMPTLY, {"install", product, package.string(), "0", "1", "0"});
  }

  // The application's own request, made after the attack: installs the genuine package at once.
  void genuine_request_is_answered() {
    const fs::path package = make_package("Volumes/Ondrail/Ondrail.pkg", "Ondrail");
    auto answer = install(package, "Ondrail");
    ASSERT_TRUE(answer.has_value()) << "the genuine request got no answer";
    EXPECT_EQ(answer->code, 0) << answer->text;
    EXPECT_TRUE(fs::exists(plugin("VST3/Ondrail.vst3/Contents/Info.plist")));
  }

  // Nothing of the attacker's was installed and the helper left no copy behind.
  void nothing_installed() {
    EXPECT_FALSE(fs::exists(plugin("VST3/Quilem.vst3")));
    EXPECT_FALSE(fs::exists(plugin("Components/Quilem.component")));
    EXPECT_FALSE(fs::exists(root_ / "Applications/Quilem.app"));
    const fs::path staging = helper::temporary_directory();
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  }
};

// Exchanges two names in one folder, atomically, until stopped: thousands of times a second, far
// more often than a request takes, yet without holding a processor (every rename on the machine
// makes path lookups elsewhere retry).
std::jthread keep_exchanging(const fs::path& a, const fs::path& b) {
  return std::jthread([a, b](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
}

TEST_F(PackageAttack, AParentFolderSwappedToALinkNeverInstallsFromOutside) {
  // Outside the allowed places, the maker's genuine package; inside, a file that is no package.
  const fs::path outside = root_ / "Users/tester/Outside";
  make_package("Users/tester/Outside/x.pkg", "Quilem");
  const fs::path race = root_ / "private/tmp/race";
  write_file(race / "dir/x.pkg", "not a package");
  fs::create_directory_symlink(outside, race / "link");
  const std::string outside_before = read_file(outside / "x.pkg");

  int installs = 0;
  {
    std::jthread swapper = keep_exchanging(race / "dir", race / "link");
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto answer = install(race / "dir/x.pkg");
      ASSERT_TRUE(answer.has_value()) << "no answer at attempt " << attempt;
      if (answer->code == 0) ++installs;
      else EXPECT_TRUE(answer->text == LOCATION || answer->text == NOT_VERIFIED) << answer->text;
    }
  }
  EXPECT_EQ(installs, 0);
  nothing_installed();
  EXPECT_EQ(read_file(outside / "x.pkg"), outside_before);
  genuine_request_is_answered();
}

TEST_F(PackageAttack, APackageSwappedToAFifoDoesNotHoldTheHelper) {
  const fs::path folder = root_ / "private/tmp/swap";
  write_file(folder / "x.pkg", "not a package");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // Should the helper block opening the FIFO, a writer lets it go, so a failing run still ends.
  struct Release {
    fs::path folder;
    ~Release() {
      for (const char* name : {"x.pkg", "pipe"}) {
        int fd = ::open((folder / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  } release{folder};
  {
    std::jthread swapper = keep_exchanging(folder / "x.pkg", folder / "pipe");
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto answer = install(folder / "x.pkg");
      ASSERT_TRUE(answer.has_value()) << "no answer at attempt " << attempt;
      EXPECT_EQ(answer->code, 1);
      EXPECT_TRUE(answer->text == LOCATION || answer->text == NOT_VERIFIED) << answer->text;
    }
  }
  nothing_installed();
  genuine_request_is_answered();
}

TEST_F(PackageAttack, AHugeSparsePackageIsRefusedWithoutACopy) {
  const fs::path big = root_ / "private/tmp/Big.pkg";
  write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), std::int64_t{4} << 30), 0);  // 4 GiB, almost nothing on disk
  // Watches the helper's folder while the request runs: the largest copy it ever held.
  std::atomic<std::uintmax_t> largest{0};
  std::optional<Answer> answer;
  {
    std::jthread watcher([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        for (fs::directory_iterator it(helper::temporary_directory(), ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code size_ec;
          const std::uintmax_t size = fs::file_size(it->path(), size_ec);
          if (!size_ec && size > largest) largest = size;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    answer = install(big);
  }
  ASSERT_TRUE(answer.has_value()) << "the 4 GiB package held the helper";
  EXPECT_EQ(answer->code, 1);
  EXPECT_EQ(answer->text, TOO_LARGE);
  EXPECT_EQ(largest.load(), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::int64_t{4} << 30);
  nothing_installed();
  genuine_request_is_answered();
}

TEST_F(PackageAttack, AnotherTeamsCertificateNamingOurTeamIsRefused) {
  // A Developer ID Installer certificate of another team, issued by the trusted anchor, whose name
  // carries our team identifier in parentheses.
  const fs::path key = root_ / "impostor.key", csr = root_ / "impostor.csr", certificate = root_ / "impostor.pem";
  auto request = runtime::run_process_sync(
      "/usr/bin/openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", csr.string(),
                           "-subj", "/CN=Developer ID Installer: Other Maker (" + TEAM + ")/OU=OTHERTEAM1/O=Other Maker/C=US"});
  ASSERT_TRUE(request && request->success());
  auto issued = runtime::run_process_sync(
      "/usr/bin/openssl", {"x509", "-req", "-in", csr.string(), "-CA", (SIGNING / "anchor.pem").string(), "-CAkey",
                           (SIGNING / "anchor.key").string(), "-set_serial", "4242", "-days", "30", "-extfile",
                           (SIGNING / "leaf.cnf").string(), "-extensions", "leaf", "-out", certificate.string()});
  ASSERT_TRUE(issued && issued->success());
  auto bytes = pkgfixture::build_product_package("Quilem", "6.6.6", pkgfixture::FixtureIdentity{certificate, key});
  ASSERT_TRUE(bytes.has_value());
  const fs::path package = root_ / "private/tmp/Impostor.pkg";
  write_file(package, *bytes);

  // The system tool reports it signed by a trusted developer certificate, naming our team.
  Finished check = run({(root_ / "usr/sbin/pkgutil").string(), "--check-signature", package.string()});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.output.find("Developer ID Installer: Other Maker (" + TEAM + ")"), std::string::npos) << check.output;

  auto answer = install(package);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code, 1);
  EXPECT_EQ(answer->text, NOT_VERIFIED);
  nothing_installed();
  genuine_request_is_answered();
}

}  // namespace
