// The application killed while one of its tools writes: the attach that unpacks the image, the
// expansion of the package, the copy into the custom VST3 folder. Each is held (host/hold.hpp) once
// it has written its first bytes, or half of what it writes, and then the application alone is
// killed, or the application with its process group. The tools die with the application; after one
// further start nothing of the killed run is left (no mount folder, no mount record, no expansion
// folder, no hidden copy, nothing in Downloads), and the next install succeeds.
//
// The killed application is reaped only after that start: its process id is still taken then, as
// a reused id would be, and it must not pass for a running owner.
#include "images.hpp"

#include <signal.h>

namespace {

using namespace pipeline_test;

enum class Stage { Attach, Expansion, Copy };
enum class Point { FirstBytes, HalfWay };

class Leftovers : public ImageMac {
 protected:
  void SetUp() override {
    ImageMac::SetUp();
    if (HasFatalFailure()) return;
    serve_large_quilem();
    save_settings(true, false, custom().string());
  }
  void TearDown() override {
    ::unsetenv("KELVO_TEST_HOLD");
    ImageMac::TearDown();
  }

  fs::path custom() const { return home_ / "Custom VST3"; }

  // The bytes of the regular files beneath `folder`.
  static std::uintmax_t bytes_in(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::regular) total += it->file_size(ec);
    }
    return total;
  }
  // The one entry of `folder` whose name begins with `start`, if there is one.
  static std::optional<fs::path> entry_starting(const fs::path& folder, const std::string& start) {
    for (const auto& entry : entries(folder))
      if (entry.filename().string().starts_with(start)) return entry;
    return std::nullopt;
  }
  // What the tool of `stage` writes in all, measured on the tools themselves: the image's files,
  // the expanded package, the bundle.
  std::uintmax_t total_of(Stage stage) {
    const fs::path measure = root_ / "private/tmp/measure";
    const std::string image = (root_ / "private/var/served-images/Quilem-6.6.6.dmg").string();
    const auto run_tool = [](std::vector<std::string> args) {
      args.insert(args.begin(), KELVO_STANDIN_EXE);
      return helper_test::run(std::move(args)).status;
    };
    EXPECT_EQ(run_tool({"hdiutil", "attach", "-mountpoint", (measure / "image").string(), image}), 0);
    std::uintmax_t total = bytes_in(measure / "image");
    if (stage != Stage::Attach) {
      EXPECT_EQ(run_tool({"pkgutil", "--expand-full", (measure / "image/Quilem.pkg").string(),
                          (measure / "expanded").string()}),
                0);
      total = stage == Stage::Expansion ? bytes_in(measure / "expanded")
                                        : bytes_in(measure / "expanded/quilem-vst3.pkg/Payload/Quilem.vst3");
    }
    EXPECT_EQ(run_tool({"hdiutil", "detach", (measure / "image").string()}), 0);
    fs::remove_all(measure);
    return total;
  }

  // Where the tool of `stage` is writing now.
  std::optional<fs::path> being_written(Stage stage) {
    switch (stage) {
      case Stage::Attach:
        return entry_starting(root_ / "Volumes", "Kelvo Tesk ");
      case Stage::Expansion:
        if (auto folder = entry_starting(temporary_, "kelvo-tesk-vst3-")) return *folder / "expanded";
        return std::nullopt;
      case Stage::Copy:
        return entry_starting(custom(), ".kelvo-tesk-");
    }
    return std::nullopt;
  }

  // Nothing of the killed run is left after a start.
  void expect_nothing_of_the_killed_run() {
    expect_nothing_left();  // mount folders, expansion folders, Downloads
    const std::string record = read_file(root_ / "private/var/db/kelvo-standin/hdiutil-mounts.json");
    EXPECT_TRUE(record.empty() || json::parse(record).empty()) << "mount record left: " << record;
    EXPECT_EQ(entry_starting(custom(), ".kelvo-tesk-"), std::nullopt) << "hidden copy left";
    EXPECT_EQ(entries(root_ / "Applications"), std::vector<fs::path>{bundle_}) << "update staging left";
  }
};

TEST_F(Leftovers, NothingAKilledRunLeavesOutlivesTheNextStart) {
  struct Case {
    Stage stage;
    const char* tool;
    bool group;
    Point point;
  };
  std::vector<Case> cases;
  for (const auto& [stage, tool] :
       {std::pair{Stage::Attach, "hdiutil"}, std::pair{Stage::Expansion, "pkgutil"}, std::pair{Stage::Copy, "ditto"}})
    for (bool group : {false, true})
      for (Point point : {Point::FirstBytes, Point::HalfWay}) cases.push_back({stage, tool, group, point});

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.group ? ", with its process group" : ", alone") +
                 (c.point == Point::HalfWay ? ", half-way" : ", first bytes"));
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    cache_catalogue();
    const std::uintmax_t total = total_of(c.stage);
    const std::uintmax_t hold_at = c.point == Point::HalfWay ? total / 2 : 1;
    const fs::path held = root_ / "held";
    ::setenv("KELVO_TEST_HOLD", (std::string(c.tool) + " " + std::to_string(hold_at) + " " + held.string()).c_str(), 1);

    // In a session (and process group) of its own, so that its group can be killed alone.
    helper_test::Process client({"/usr/bin/setsid", client_.string(), service_->base_url(), "install", "kelvo.quilem"});
    client.close_stdin();
    ASSERT_TRUE(helper_test::eventually([&] { return !read_file(held).empty(); }, std::chrono::seconds(60)));
    const pid_t tool = std::stoi(read_file(held));
    const auto written = being_written(c.stage);
    ASSERT_TRUE(written.has_value());
    const std::uintmax_t on_disk = bytes_in(*written);
    EXPECT_LT(on_disk, total);
    if (c.point == Point::HalfWay) {
      EXPECT_GE(on_disk + (64 << 10), total / 2) << "not half-way";  // a file stream's buffer may lag
    }
    ::kill(c.group ? -client.pid() : client.pid(), SIGKILL);
    ::unsetenv("KELVO_TEST_HOLD");

    EXPECT_TRUE(helper_test::eventually([&] { return ended(tool); })) << c.tool << " outlived the application";
    if (!ended(tool)) {  // let it finish as it would, then see what that leaves
      write_file(held.string() + ".go", "");
      EXPECT_TRUE(helper_test::eventually([&] { return ended(tool); }, std::chrono::seconds(60)));
    }
    const Outcome start = run_client({"start"});
    EXPECT_EQ(start.answer, json("started")) << start.error();
    expect_nothing_of_the_killed_run();
    client.wait();

    const Outcome next = install("kelvo.quilem");
    ASSERT_TRUE(next.answer.has_value()) << next.error();
    EXPECT_TRUE(fs::exists(custom() / "Quilem.vst3/Contents/Resources/31"));
    expect_nothing_of_the_killed_run();
  }
}

}  // namespace
