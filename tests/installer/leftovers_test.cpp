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
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>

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
    const std::string record = read_file(mount_record());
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

// A start of the application (another instance of the same user, in another session) and other
// users in the shared "/Volumes" against work that is not theirs to touch: the start leaves a live
// download, a live mount whose record was damaged, and folders of the mount points' name that
// someone made by hand; another user can neither hold an attach nor lead it into another folder.
// Each row checks what is left on disk and that the interrupted install and a genuine one succeed.
class OthersWork : public Leftovers {
 protected:
  void SetUp() override {
    Leftovers::SetUp();
    if (HasFatalFailure()) return;
    // As on a Mac where other users attach images too: `nobody` reaches the root and "/Volumes".
    fs::permissions(root_, static_cast<fs::perms>(0755));
    fs::permissions(root_ / "Volumes", static_cast<fs::perms>(01777));
    cache_catalogue();
  }

  static helper_test::Finished as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), helper_test::AS_NOBODY.begin(), helper_test::AS_NOBODY.end());
    return helper_test::run(std::move(argv));
  }

  // Every entry beneath `folder` (and the folder itself): kind and mode, owner, a hash of its bytes
  // or its link.
  static std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> state;
    const auto describe = [&](const fs::path& path) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return;
      std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
      if (S_ISREG(st.st_mode)) text += std::to_string(std::hash<std::string>{}(read_file(path)));
      if (S_ISLNK(st.st_mode)) text += fs::read_symlink(path).string();
      state[fs::relative(path, folder.parent_path()).string()] = text;
    };
    describe(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) describe(it->path());
    return state;
  }

  // Every mount record of the hdiutil stand-in, wherever it keeps them.
  std::vector<fs::path> mount_records() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / "private/var/db/kelvo-standin", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename().string().ends_with("mounts.json")) found.push_back(it->path());
    }
    return found;
  }

  // The running attach of this host root: its process and its mount point.
  std::optional<std::pair<pid_t, fs::path>> running_attach() const {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::vector<std::string> argv;
      std::istringstream fields(read_file(it->path() / "cmdline"));
      for (std::string arg; std::getline(fields, arg, '\0');) argv.push_back(arg);
      const auto option = std::find(argv.begin(), argv.end(), "-mountpoint");
      if (std::find(argv.begin(), argv.end(), "attach") == argv.end() || option == argv.end() ||
          option + 1 == argv.end() || !option[1].starts_with((root_ / "Volumes/").string()))
        continue;
      return std::pair{static_cast<pid_t>(std::stoi(name)), fs::path(option[1])};
    }
    return std::nullopt;
  }
  // Whether the process waits for a lock that another holds.
  static bool waits_for_lock(pid_t pid) {
    return read_file("/proc/locks").find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") != std::string::npos;
  }

  // A genuine install succeeds and leaves nothing of its own; "/Volumes" holds `kept` alone.
  void expect_genuine_install(const std::vector<fs::path>& kept = {}) {
    const Outcome next = install("kelvo.quilem");
    ASSERT_TRUE(next.answer.has_value()) << next.error();
    EXPECT_TRUE(fs::exists(custom() / "Quilem.vst3/Contents/Resources/31"));
    auto volumes = entries(root_ / "Volumes");
    std::sort(volumes.begin(), volumes.end());
    std::vector<fs::path> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(volumes, expected);
    EXPECT_TRUE(entries(temporary_).empty()) << "temporary folder left";
    EXPECT_TRUE(entries(downloads()).empty()) << "installer file left";
    EXPECT_EQ(json::parse(read_file(mount_record())), json::object());
  }
};

TEST_F(OthersWork, AStartAndOtherUsersLeaveWorkThatIsNotTheirsAlone) {
  const std::string answered = "answer\t";
  // Where a held tool tells its process id; the host root is made afresh for every row.
  const auto holding = [&] { return root_ / "held"; };
  struct Row {
    std::string name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a second instance starts while the first downloads",
       [&] {
         service_->set_fault("download", {{"slowMs", 4000}});
         auto first = start_client({"install", "kelvo.quilem"});
         ASSERT_TRUE(helper_test::eventually([&] { return fs::exists(downloads() / "Quilem-6.6.6.dmg.part"); }));
         EXPECT_EQ(run_client({"start"}).answer, json("started"));
         EXPECT_TRUE(final_line(first).starts_with(answered)) << "the first install failed";
         service_->clear_faults();
         expect_genuine_install();
       }},
      {"the mount record damaged while the first install has its image attached",
       [&] {
         ::setenv("KELVO_TEST_HOLD", ("pkgutil 1 " + holding().string()).c_str(), 1);
         auto first = start_client({"install", "kelvo.quilem"});
         ::unsetenv("KELVO_TEST_HOLD");
         ASSERT_TRUE(helper_test::eventually([&] { return !read_file(holding()).empty(); }, std::chrono::seconds(60)));
         const auto mount = entry_starting(root_ / "Volumes", "Kelvo Tesk ");
         ASSERT_TRUE(mount.has_value());
         const auto records = mount_records();
         ASSERT_FALSE(records.empty());
         for (const auto& record : records) write_file(record, "{\"damaged");
         EXPECT_EQ(run_client({"start"}).answer, json("started"));
         EXPECT_TRUE(fs::exists(*mount / "Quilem.pkg")) << "the live mount was removed";
         write_file(holding().string() + ".go", "");
         EXPECT_TRUE(final_line(first).starts_with(answered)) << "the first install failed";
         expect_genuine_install();
       }},
      {"folders of a mount point's name made by hand: the user's own, another user's open to all",
       [&] {
         const fs::path own = root_ / "Volumes/Kelvo Tesk 11111111-2222-4333-8444-555555555555";
         const fs::path theirs = root_ / "Volumes/Kelvo Tesk 11111111-2222-4333-8444-666666666666";
         write_file(own / "mine", "the user's own file");
         ASSERT_EQ(as_nobody({"/bin/sh", "-c", "mkdir -m 0777 \"$0\" && echo theirs > \"$0/file\"", theirs.string()})
                       .status,
                   0);
         const auto own_before = snapshot(own), theirs_before = snapshot(theirs);
         EXPECT_EQ(run_client({"start"}).answer, json("started"));
         EXPECT_EQ(snapshot(own), own_before);
         EXPECT_EQ(snapshot(theirs), theirs_before);
         expect_genuine_install({own, theirs});
         EXPECT_EQ(snapshot(own), own_before);
         EXPECT_EQ(snapshot(theirs), theirs_before);
       }},
      {"another user holds every lock it can open and links the attach's mount point to the user's folder",
       [&] {
         const fs::path victim = home_ / "victim";
         write_file(victim / "readonly.txt", "the user's file");
         fs::permissions(victim / "readonly.txt", static_cast<fs::perms>(0444));
         fs::create_directories(victim / "shared");
         fs::permissions(victim / "shared", static_cast<fs::perms>(0775));
         const auto before = snapshot(victim);
         expect_genuine_install();  // whatever the attach keeps for its record is there now

         // The install is let go once its start is over and its download asked for, so the locks are
         // held before its attach begins.
         const std::size_t downloads_before = service_->requests("download");
         service_->set_fault("download", {{"hold", true}});
         ::setenv("KELVO_TEST_HOLD", ("hdiutil 1 " + holding().string()).c_str(), 1);
         auto first = start_client({"install", "kelvo.quilem"});
         ::unsetenv("KELVO_TEST_HOLD");
         ASSERT_TRUE(helper_test::eventually([&] { return service_->requests("download") > downloads_before; }));

         std::vector<std::string> argv = helper_test::AS_NOBODY;
         const std::string holder =
             "import fcntl, os, sys\n"
             "held = []\n"
             "for top, folders, files in os.walk(sys.argv[1]):\n"
             "    for name in files:\n"
             "        try:\n"
             "            fd = os.open(os.path.join(top, name), os.O_RDONLY)\n"
             "            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "            held.append(fd)\n"
             "        except OSError:\n"
             "            pass\n"
             "print(len(held), flush=True)\n"
             "sys.stdin.readline()\n";
         for (const std::string part : {"/usr/bin/python3", "-c", holder.c_str()}) argv.push_back(part);
         argv.push_back((root_ / "private/var/db/kelvo-standin").string());
         helper_test::Process locks(argv);
         ASSERT_FALSE(locks.read_line().empty());

         service_->clear_faults();
         std::optional<std::pair<pid_t, fs::path>> attach;
         ASSERT_TRUE(helper_test::eventually([&] {
           attach = running_attach();
           return attach && (!read_file(holding()).empty() || waits_for_lock(attach->first));
         }, std::chrono::seconds(60)));
         (void)as_nobody({"/bin/ln", "-sT", victim.string(), attach->second.string()});
         locks.close_stdin();
         EXPECT_EQ(locks.wait(), 0);
         ASSERT_TRUE(helper_test::eventually([&] { return !read_file(holding()).empty(); }, std::chrono::seconds(60)));
         write_file(holding().string() + ".go", "");
         EXPECT_TRUE(final_line(first).starts_with(answered)) << "the attacked install failed";
         EXPECT_EQ(snapshot(victim), before);
         EXPECT_FALSE(fs::exists(fs::symlink_status(attach->second)));
         expect_genuine_install();
         EXPECT_EQ(snapshot(victim), before);
       }},
      {"another user's folder waits at the mount point before the attach",
       [&] {
         fs::path planted;
         wrap_tool("/usr/bin/hdiutil", "if [ \"$1\" = attach ]; then /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                       "--clear-groups /bin/mkdir -m 0777 \"$5\"; fi");
         const Outcome attacked = install("kelvo.quilem");
         EXPECT_EQ(attacked.error(),
                   "The installer disk image could not be mounted: hdiutil: attach failed - Resource busy");
         const auto folders = entries(root_ / "Volumes");
         ASSERT_EQ(folders.size(), 1u);
         planted = folders.front();
         struct stat st{};
         ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 65534u);
         EXPECT_TRUE(entries(planted).empty());
         wrap_tool("/usr/bin/hdiutil", "");
         expect_genuine_install({planted});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    row.run();
  }
}

}  // namespace
