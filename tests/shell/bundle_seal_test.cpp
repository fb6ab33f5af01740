// The application bundle as the build leaves it is sealed whole by the application's signature:
// everything the build puts into the bundle (the helper, the update framework, the icons, the
// property lists, the desktop entry) is in place before the application is signed, and a change to
// any of them signs it again. A bundle signed too early verifies only program by program.
#include "host/codesign/codesign.hpp"
#include "host/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(BuiltBundle, IsSealedWholeByTheApplicationsSignature) {
  char pattern[] = "/tmp/kelvo-seal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{root};
  fs::create_directories(root / "System/Library/Keychains");
  fs::copy_file(fs::path(KELVO_SIGNING_DIR) / "anchor.pem", root / "System/Library/Keychains/anchors.pem");
  ::setenv("KELVO_HOST_ROOT", root.c_str(), 1);

  const fs::path bundle_path = KELVO_BUNDLE_DIR;
  std::ifstream in(bundle_path / "Contents/Info.plist", std::ios::binary);
  const std::string info{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(info.empty());
  host::UniqueFd bundle(::open(bundle_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(bundle);

  auto verified = host::codesign::verify_bundle(bundle.get(), "Contents/MacOS/kelvo-tesk", info);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->identifier, "com.kelvoaudio.tesk");
  EXPECT_TRUE(verified->anchored);
}

// What the build uses on the way (filled-in templates) stays in the build's own files: the bundle
// ships only what the application runs with.
TEST(BuiltBundle, HoldsNoBuildIntermediate) {
  std::vector<std::string> intermediates;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KELVO_BUNDLE_DIR))) {
    if (entry.path().extension() == ".in") intermediates.push_back(entry.path().string());
  }
  EXPECT_TRUE(intermediates.empty()) << intermediates.front();
}
