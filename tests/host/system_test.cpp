/*
 * Checks that system paths resolve beneath the folder named by KELVO_HOST_ROOT, and that the
 * system version is read from SystemVersion.plist beneath that folder, falling back to 14.0 when
 * the file is absent or cannot be parsed.
 */
#include "host/system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test processes running at the same time use
    // separate folders.
    dir_ = fs::temp_directory_path() / ("kelvo-host-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("KELVO_HOST_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KELVO_HOST_ROOT");
    fs::remove_all(dir_);
  }
  void write_version(const std::string& body) {
    fs::path file = dir_ / "System/Library/CoreServices/SystemVersion.plist";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << body;
  }
  fs::path dir_;
};

TEST_F(HostRoot, SystemPathsLiveUnderTheRoot) {
  EXPECT_EQ(host::system_path("/Library/Audio/Plug-Ins"), dir_ / "Library/Audio/Plug-Ins");
  ::unsetenv("KELVO_HOST_ROOT");
  // With the variable unset, paths are used as given.
  EXPECT_EQ(host::system_path("/Library/Audio/Plug-Ins"), fs::path("/Library/Audio/Plug-Ins"));
  ::setenv("KELVO_HOST_ROOT", "", 1);
  // An empty root counts as /.
  EXPECT_EQ(host::root(), fs::path("/"));
}

TEST_F(HostRoot, VersionDefaultsTo14WhenAbsentOrBroken) {
  EXPECT_EQ(host::system_version().major, 14u);
  write_version("not a property list");
  EXPECT_EQ(host::system_version().text, "14.0");
  // The fallback major 14 is not older than 13.
  EXPECT_FALSE(host::system_older_than(13));
}

TEST_F(HostRoot, VersionComesFromTheSystemPropertyList) {
  write_version(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductName</key><string>macOS</string>
<key>ProductVersion</key><string>12.7.4</string></dict></plist>)");
  const auto v = host::system_version();
  EXPECT_EQ(v.major, 12u);
  EXPECT_EQ(v.minor, 7u);
  EXPECT_EQ(v.patch, 4u);
  EXPECT_TRUE(host::system_older_than(13));
  EXPECT_FALSE(host::system_older_than(12));
  // The minor part counts as well: 12.7 is older than 12.8.
  EXPECT_TRUE(host::system_older_than(12, 8));
}

}  // namespace
