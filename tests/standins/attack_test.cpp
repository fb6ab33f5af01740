// A local user against the tools that write packages out as root: `nobody`, who may write in the
// VST3 folder (the precondition the removal attacks use), replaces the installer's hidden staging
// folder by a link to a root-owned folder as soon as it appears, or hands over a payload whose link
// leads a later member into that folder. The real stand-ins run as their own processes in a temporary
// host root; after each attack the root-owned decoy holds the same entries with the same bytes and
// modes, and the genuine install or expansion that follows succeeds.
#include "product_package.hpp"
#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace {

const std::string VST3_PAYLOAD = "quilem-vst3.pkg/Payload";
const std::vector<std::string> AS_NOBODY{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Every entry beneath `folder`: its kind, mode, owner and bytes (or link target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string described = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISREG(st.st_mode)) described += read_file(it->path());
    if (S_ISLNK(st.st_mode)) described += fs::read_symlink(it->path()).string();
    entries[fs::relative(it->path(), folder).string()] = described;
  }
  return entries;
}

// Runs a program to its end: its exit status.
int run(const std::string& program, const std::vector<std::string>& args) {
  auto done = runtime::run_process_sync(program, args);
  EXPECT_TRUE(done.has_value()) << program;
  if (done && !done->success()) std::fprintf(stderr, "%s: %s%s\n", program.c_str(), done->out.c_str(), done->err.c_str());
  return done ? done->status : -1;
}

template <typename F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class WritingAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/kelvo-writing-attack-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ / "root";
    fs::create_directories(root_ / "private/tmp");
    ASSERT_EQ(run(KELVO_STANDIN_EXE, {"link", root_.string()}), 0);
    // `nobody` reaches the root and owns the VST3 folder.
    for (const fs::path& p : {top_, root_}) fs::permissions(p, static_cast<fs::perms>(0755));
    fs::create_directories(vst3());
    ASSERT_EQ(::chown(vst3().c_str(), 65534, 65534), 0);
    ::setenv("KELVO_HOST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KELVO_HOST_ROOT");
    ::unsetenv("KELVO_TEST_HOLD");
    fs::remove_all(top_);
  }

  // The root-owned decoy: files of the names the payload writes, and one more.
  void make_decoy() {
    fs::remove_all(victim());
    write_file(victim() / "Quilem.vst3/Contents/Info.plist", "root's own plist", 0600);
    write_file(victim() / "Quilem.vst3/Contents/MacOS/Quilem", "root's own program", 0600);
    write_file(victim() / "kept", "root's own file", 0600);
    decoy_ = snapshot(victim());
  }

  fs::path vst3() const { return root_ / "Library/Audio/Plug-Ins/VST3"; }
  fs::path victim() const { return root_ / "victim"; }

  // Quilem's package (unsigned: both tools take it), its VST3 payload replaced when one is given.
  fs::path package(const std::string& name, const std::vector<Member>& payload = {}) {
    auto built = pkgfixture::build_product_package("Quilem", "1.2.0", std::nullopt, false);
    EXPECT_TRUE(built.has_value());
    auto members = host::flatpkg::read_archive(built.value_or(""));
    EXPECT_TRUE(members.has_value());
    if (!payload.empty()) {
      for (auto& m : *members)
        if (m.path == VST3_PAYLOAD) m.data = host::flatpkg::write_cpio_gzip(payload).value_or("");
    }
    const fs::path path = root_ / "private/tmp" / name;
    write_file(path, host::flatpkg::write_xar(*members).value_or(""));
    return path;
  }

  // The installer as the helper runs it, choosing the VST3 component only.
  std::vector<std::string> install_args(const fs::path& package) {
    const fs::path choices = root_ / "private/tmp/choices.plist";
    write_file(choices,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
               "<dict><key>choiceIdentifier</key><string>choice_au</string><key>choiceAttribute</key>"
               "<string>selected</string><key>attributeSetting</key><false/></dict>"
               "<dict><key>choiceIdentifier</key><string>choice_vst3</string><key>choiceAttribute</key>"
               "<string>selected</string><key>attributeSetting</key><true/></dict></array></plist>\n");
    return {"-applyChoiceChangesXML", choices.string(), "-pkg", package.string(), "-target", "/"};
  }
  std::string installer() const { return (root_ / "usr/sbin/installer").string(); }
  std::string pkgutil() const { return (root_ / "usr/sbin/pkgutil").string(); }

  // The installer's hidden staging folder in the VST3 folder, once it is there.
  fs::path staging_folder() {
    fs::path found;
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (fs::directory_iterator it(vst3(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".kelvo-tesk-")) found = it->path();
      }
      return !found.empty();
    }));
    return found;
  }

  // The installer run while `nobody` swaps its staging folder for a link to the decoy: the installer
  // is held before its first write (host/hold.hpp), when the staging folder is there.
  int install_with_staging_swapped(const fs::path& package) {
    const fs::path held = top_ / "held";
    ::setenv("KELVO_TEST_HOLD", ("installer 0 " + held.string()).c_str(), 1);
    auto child = runtime::Child::start(installer(), install_args(package));
    ::unsetenv("KELVO_TEST_HOLD");
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    EXPECT_TRUE(eventually([&] { return fs::exists(held); }));
    const fs::path staging = staging_folder();
    std::vector<std::string> swap = AS_NOBODY;
    swap.insert(swap.end(), {"/bin/sh", "-c",
                             "mv '" + staging.string() + "' '" + (vst3() / "aside").string() + "' && ln -s '" +
                                 victim().string() + "' '" + staging.string() + "'"});
    EXPECT_EQ(run(swap.front(), {swap.begin() + 1, swap.end()}), 0);
    EXPECT_TRUE(fs::is_symlink(staging));
    write_file(fs::path(held.string() + ".go"), "");
    return child->wait().status;
  }

  fs::path top_, root_;
  std::map<std::string, std::string> decoy_;
};

TEST_F(WritingAttack, NothingIsWrittenThroughALinkIntoARootFolder) {
  // A payload whose first member is a link to the decoy, and whose next member lies beneath it.
  const std::vector<Member> crossing{{"out", Member::Kind::Symlink, (root_ / "victim").string(), 0755},
                                     {"out/newdir/deeper/f", Member::Kind::File, "attacker's bytes", 0755}};
  struct Row {
    std::string name;
    std::function<int()> attack;
    int status;  // how the attacked tool ends
  };
  const Row rows[] = {
      // The tool holds its staging folder open: the work lands there, not behind the link.
      {"installer, staging folder swapped for a link", [&] { return install_with_staging_swapped(package("a.pkg")); }, 0},
      {"installer, payload link then a member beneath it",
       [&] { return run(installer(), install_args(package("b.pkg", crossing))); }, 1},
      {"pkgutil expansion, payload link then a member beneath it",
       [&] {
         return run(pkgutil(), {"--expand-full", package("c.pkg", crossing).string(), (top_ / "work/expanded").string()});
       },
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(top_ / "work");
    make_decoy();
    EXPECT_EQ(row.attack(), row.status);
    EXPECT_EQ(snapshot(victim()), decoy_);
    EXPECT_FALSE(fs::exists(victim() / "newdir"));
    // Nothing of the attacker's payload reached the VST3 folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(vst3() / "out")));

    // The genuine install and expansion succeed.
    ASSERT_EQ(run(installer(), install_args(package("genuine.pkg"))), 0);
    EXPECT_NE(read_file(vst3() / "Quilem.vst3/Contents/Info.plist").find("<string>1.2.0</string>"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((vst3() / "Quilem.vst3/Contents/MacOS/Quilem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    const fs::path expanded = top_ / "work/genuine";
    ASSERT_EQ(run(pkgutil(), {"--expand-full", package("genuine.pkg").string(), expanded.string()}), 0);
    EXPECT_TRUE(fs::exists(expanded / VST3_PAYLOAD / "Quilem.vst3/Contents/Info.plist"));
    EXPECT_EQ(snapshot(victim()), decoy_);
    fs::remove_all(vst3() / "Quilem.vst3");
  }
}

}  // namespace
