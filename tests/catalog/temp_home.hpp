// A temporary folder that serves as HOME (and XDG folders and host root) for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string>

namespace testing_support {

// Sets or unsets one environment variable for its lifetime and puts the earlier state back when
// destroyed. Copying is deleted so the restore runs exactly once. Only the name pointer is kept,
// so the name's string must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // old_ stays empty when the variable was unset, so the destructor unsets it rather than
    // setting it to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern becomes the created folder's path. A failed
    // ASSERT here ends SetUp early.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_ = dir_ / "home";
    root_ = dir_ / "root";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root_);
    // A std::list is used because ScopedEnv can be neither copied nor moved, and list emplacement
    // never relocates existing elements.
    env_.emplace_back("HOME", home_.string());
    env_.emplace_back("XDG_CONFIG_HOME", (dir_ / "xdg-config").string());
    env_.emplace_back("XDG_DATA_HOME", (dir_ / "xdg-data").string());
    env_.emplace_back("XDG_CACHE_HOME", (dir_ / "xdg-cache").string());
    env_.emplace_back("KELVO_HOST_ROOT", root_.string());
  }
  void TearDown() override {
    // The variables are restored before the folder they point into is removed.
    env_.clear();
    std::error_code ignored;
    // The top folder gets owner access again so remove_all can enter it. Errors go to the ignored
    // code so teardown never throws.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::filesystem::path dir_, home_, root_;

 private:
  struct Env {
    Env(const char* n, std::string v) : scoped(n, std::move(v)) {}
    ScopedEnv scoped;
  };
  std::list<Env> env_;
};

}  // namespace testing_support
