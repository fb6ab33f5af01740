#include "harness.hpp"
#include "installer/download.hpp"
#include "runtime/process.hpp"

#include <sys/mount.h>

#include <fstream>

using namespace testing_service;
namespace fs = std::filesystem;

namespace {

class DownloadTest : public ServiceTest {
 public:
  // Copies version, filename, size and sha256 from the service's entry for `id`. The entry pointer
  // is used unchecked, so `id` must be one the service serves.
  catalog::PlatformRelease release(const std::string& id = "kelvo.pellin") {
    const auto* in = service->installer(id);
    catalog::PlatformRelease r;
    r.version = in->version;
    r.filename = in->filename;
    r.size = in->size;
    r.sha256 = in->sha256;
    return r;
  }

  // `r` is taken by value, so each test can alter its own copy. `total` is handed to client() as
  // the limit for the whole request.
  std::expected<fs::path, std::string> download(catalog::PlatformRelease r, std::chrono::milliseconds total = std::chrono::seconds(30)) {
    auto api = client(total);
    return run(io, installer::download_verified(api, "kelvo.pellin", std::move(r)));
  }

  fs::path downloads() const { return home.path / "Library/Application Support/Kelvo Audio/Tesk/Downloads"; }
  // Named from an unaltered release(), so it stays the real partial path even when a test has
  // changed r.filename.
  fs::path partial() { return downloads() / (release().filename + ".part"); }

  // On success it records a failure and returns an empty string, so the caller's comparison still
  // fails with readable text.
  std::string error_of(std::expected<fs::path, std::string> result) {
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error();
  }

  TemporaryHome home;
  RecordingSink sink;
};

TEST_F(DownloadTest, DownloadsVerifiesAndRenamesWithRisingProgress) {
  auto r = release();
  // An upper-case digest must still verify, so the digest comparison ignores case.
  for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = download(r);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, downloads() / r.filename);
  EXPECT_EQ(fs::file_size(*path), r.size);
  EXPECT_FALSE(fs::exists(partial()));

  auto events = sink.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload.dump(),
            R"({"productId":"kelvo.pellin","phase":"authorising","progress":0.03,"message":"Authorising download"})");
  EXPECT_EQ(events.back().payload["phase"], "verifying");
  EXPECT_EQ(events.back().payload["progress"], 0.76);
  // Every middle event must be a "downloading" step above the one before, starting above 0.06. The
  // last one must end at exactly 0.72, below the 0.76 of "verifying".
  double last = 0.06;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "tesk-operation");
    EXPECT_EQ(events[i].payload["phase"], "downloading");
    EXPECT_EQ(events[i].payload["message"], "Downloading verified installer");
    double progress = events[i].payload["progress"];
    EXPECT_GT(progress, last);
    last = progress;
  }
  EXPECT_DOUBLE_EQ(last, 0.72);
}

TEST_F(DownloadTest, CatalogueSizesAndNamesAreCheckedBeforeAnyRequest) {
  struct Case {
    std::uint64_t size;
    std::string filename;
    std::string expected;
  } cases[] = {
      {0, "x.dmg", "The signed catalogue contains an invalid installer size."},
      {536'870'913, "x.dmg", "The signed catalogue contains an invalid installer size."},
      {10, "sub/x.dmg", "The signed catalogue contains an invalid installer name."},
      {10, "x/", "The signed catalogue contains an invalid installer name."},
      {10, ".", "The signed catalogue contains an invalid installer name."},
      {10, "..", "The signed catalogue contains an invalid installer name."},
      {10, "", "The signed catalogue contains an invalid installer name."},
  };
  // Sizes of 0 and 536,870,913 (one byte past 512 MiB) are refused. So are names with a slash,
  // ".", ".." or nothing at all.
  for (const auto& c : cases) {
    auto r = release();
    r.size = c.size;
    r.filename = c.filename;
    EXPECT_EQ(error_of(download(r)), c.expected) << c.size << " " << c.filename;
  }
  // None of the bad entries reached the authorise endpoint or emitted an event, so the checks run
  // before any request.
  EXPECT_EQ(service->requests("authorise"), 0u);
  EXPECT_TRUE(sink.events().empty());

  // The largest allowed size passes these checks and reaches the service.
  auto r = release();
  // Exactly 512 MiB passes; the failure then comes from comparing it with the bytes actually
  // served.
  r.size = 536'870'912;
  EXPECT_EQ(error_of(download(r)), "The installer size did not match the signed catalogue.");
}

TEST_F(DownloadTest, GrantedPathsAreCheckedAndTrimmed) {
  const auto good = "/downloads/kelvo.pellin/" + release().filename;
  // Refused: the bare prefix, a different case, a relative path, a ".." segment, and even a file
  // name that merely contains two dots. Not one download request follows.
  for (std::string path : {"/downloads", "/Downloads/abc", "downloads/abc", "/downloads/../x", "/downloads/a..dmg"}) {
    service->set_fault("authorise", {{"downloadPath", path}});
    EXPECT_EQ(error_of(download(release())), "Kelvo Audio returned an unsafe download path.") << path;
  }
  EXPECT_EQ(service->requests("download"), 0u);

  // Whitespace around the path is trimmed, and a query after the expected file name is still
  // accepted.
  for (std::string path : {" \n" + good + "\n ", good + "?part=1"}) {
    service->set_fault("authorise", {{"downloadPath", path}});
    auto result = download(release());
    EXPECT_TRUE(result.has_value()) << path << ": " << result.error();
  }
  // "/downloads/" passes the path check, so the failure is the service's own 404.
  service->set_fault("authorise", {{"downloadPath", "/downloads/"}});
  EXPECT_EQ(error_of(download(release())), "The installer download returned HTTP 404 Not Found.");
}

// The service's failure text is returned as is, as "code: message".
TEST_F(DownloadTest, GrantFailuresPassThroughUnchanged) {
  service->set_fault("authorise", {{"status", 429}});
  EXPECT_EQ(error_of(download(release())), "rate_limited: Please wait a few seconds before trying again.");
  service->set_fault("authorise", {{"status", 403}, {"body", R"({"error":{"code":"not_owned","message":"Buy it."}})"}});
  EXPECT_EQ(error_of(download(release())), "not_owned: Buy it.");
}

// With a declared length, a body one byte over or under is reported as a size mismatch. Chunked,
// an excess is "exceeded" and a shortfall is "incomplete". In no case is the partial or final file
// left.
TEST_F(DownloadTest, FaultsOfTheTransfer) {
  struct Case {
    nlohmann::json fault;
    std::string expected;
    bool partial_left;
  } cases[] = {
      {{{"status", 204}}, "The installer download returned HTTP 204 No Content.", false},
      {{{"status", 206}, {"body", "abc"}}, "The installer download returned HTTP 206 Partial Content.", false},
      {{{"status", 500}}, "The installer download returned HTTP 500 Internal Server Error.", false},
      {{{"extraBytes", 1}}, "The installer size did not match the signed catalogue.", false},
      {{{"extraBytes", -1}}, "The installer size did not match the signed catalogue.", false},
      {{{"extraBytes", 1}, {"chunked", true}}, "The installer exceeded its signed size.", false},
      {{{"extraBytes", -1}, {"chunked", true}}, "The installer download was incomplete.", false},
      {{{"corrupt", true}}, "The installer failed its SHA-256 integrity check.", false},
  };
  for (const auto& c : cases) {
    service->set_fault("download", c.fault);
    EXPECT_EQ(error_of(download(release())), c.expected) << c.fault.dump();
    EXPECT_EQ(fs::exists(partial()), c.partial_left) << c.fault.dump();
    EXPECT_FALSE(fs::exists(downloads() / release().filename)) << c.fault.dump();
  }
  // A chunked body of the right size still succeeds, so chunking alone is no fault.
  service->set_fault("download", {{"chunked", true}});
  EXPECT_TRUE(download(release()).has_value());
}

// The excess is caught before it counts as progress: no "verifying" phase, and nothing above 0.72.
TEST_F(DownloadTest, AnExcessChunkIsNeitherWrittenNorReported) {
  service->set_fault("download", {{"extraBytes", 1}, {"chunked", true}});
  EXPECT_EQ(error_of(download(release())), "The installer exceeded its signed size.");
  auto phases = sink.phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "verifying"), 0);
  for (const auto& e : sink.events()) EXPECT_LE(e.payload["progress"].get<double>(), 0.72);
}

// A failed download removes its partial file before it reports the failure, so nothing of it stays
// until the same installer is asked for again.
TEST_F(DownloadTest, AStalledTransferIsInterruptedAndLeavesNoPartialFile) {
  service->set_fault("download", {{"stall", true}});
  // A 4 s limit ends the stalled transfer, and the error names the interruption.
  auto error = error_of(download(release(), std::chrono::seconds(4)));
  EXPECT_TRUE(error.starts_with("The installer download was interrupted: ")) << error;
  EXPECT_FALSE(fs::exists(partial()));

  // A partial file of an attempt that was killed: the next attempt starts from an empty file and
  // replaces nothing until it has passed.
  std::ofstream(partial(), std::ios::app) << std::string(1000, 'z');
  // The planted 1000 bytes must not survive: the final size equals the declared size exactly.
  service->clear_faults();
  auto path = download(release());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(fs::file_size(*path), release().size);
  EXPECT_FALSE(fs::exists(partial()));
}

// A download that fails part way, on a full disk or a connection reset by the service, leaves no
// partial file behind.
TEST_F(DownloadTest, ADownloadThatFailsPartWayLeavesNoPartialFile) {
  // A 4 MiB installer cannot fit on the 1 MiB file system below, so the write fails part way.
  service = std::make_unique<standin::Service>(standin_options({{"kelvo.pellin", 4u << 20}}));
  struct Case {
    std::string name;
    bool disk_full;
    std::string error;
  } cases[] = {
      {"connection reset", false, "The installer download was interrupted: "},
      {"disk full", true, "Could not save the installer download: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    if (c.disk_full) {
      // The downloads folder on a file system of 1 MiB.
      fs::create_directories(downloads());
      // Mounting needs privileges; without them the remaining cases are skipped.
      if (::mount("tmpfs", downloads().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    } else {
      service->set_fault("download", {{"reset", true}});
    }
    const std::string error = error_of(download(release()));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(downloads() / release().filename));
    // Detached so the folder is ordinary again for the next case and for teardown.
    if (c.disk_full) ::umount2(downloads().c_str(), MNT_DETACH);
  }
}

TEST_F(DownloadTest, ASlowButSteadyTransferMayOutlastTheWholeRequestLimit) {
  // The body takes about 2.5 s to arrive, bytes every 100 ms, against a limit of 1 s.
  service->set_fault("download", {{"slowMs", 2500}});
  // The one-second limit does not cap a body that keeps arriving.
  auto path = download(release(), std::chrono::seconds(1));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(fs::file_size(*path), release().size);
}

TEST_F(DownloadTest, AKilledDownloadNeverLeavesMoreThanTheDeclaredSizeOnDisk) {
  // A process downloads a 32 MiB installer and is killed (SIGKILL) after so many progress events;
  // whatever the moment, and even when the server sends more than declared or stalls, the partial
  // file holds no more than the declared size.
  standin::Service big(standin_options({{"kelvo.pellin", 32u << 20}}));
  const auto* installer = big.installer("kelvo.pellin");
  const fs::path left = downloads() / (installer->filename + ".part");
  struct Case {
    nlohmann::json fault;
    int events;
  } cases[] = {
      {nlohmann::json::object(), 1},
      {nlohmann::json::object(), 12},
      {{{"extraBytes", 4 << 20}, {"chunked", true}}, 6},
      {{{"extraBytes", 4 << 20}, {"chunked", true}}, 28},
      {{{"stall", true}}, 3},
  };
  for (const auto& c : cases) {
    big.set_fault("download", c.fault);
    // The client runs in its own process, with its output piped so that its event lines can be
    // read.
    auto child = runtime::Child::start(KELVO_PIPELINE_CLIENT_EXE, {big.base_url(), "download", "kelvo.pellin"},
                                       {.pipe_output = true});
    ASSERT_TRUE(child.has_value()) << child.error();
    int seen = 0;
    while (seen < c.events) {
      const std::string line = child->read_line(std::chrono::seconds(20));
      // An empty line means the child closed its output or stayed silent for 20 s; either way the
      // loop stops and the kill follows.
      if (line.empty() || !line.starts_with("event\t")) break;  // finished, failed or silent
      if (line.find("\"downloading\"") != std::string::npos) ++seen;
    }
    child->kill();
    child->wait();
    // At least one "downloading" event shows the kill came after the transfer had begun.
    EXPECT_GE(seen, 1) << c.fault.dump();
    std::error_code ec;
    const auto on_disk = fs::exists(left) ? fs::file_size(left, ec) : 0;
    EXPECT_LE(on_disk, installer->size) << c.fault.dump() << " after " << seen << " events";
    // The leftover is removed, so the next case starts without one.
    fs::remove(left, ec);
  }
}

}  // namespace
