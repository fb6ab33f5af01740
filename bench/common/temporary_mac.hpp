// The temporary Mac of the whole-process benchmarks (bench/install, bench/mainloop): a host root
// with the stand-in tools, the signing anchor and a system version; the product's signed 256 MiB
// disk image served by the service stand-in; an application bundle with a signed program in the
// application's place and the helper. Everything lives in one temporary folder.
#pragma once

#include "diskimage.hpp"
#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "product_package.hpp"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const std::string& message) {
  std::cerr << program_invocation_short_name << ": " << message << "\n";
  std::exit(1);
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts a program; its standard output on a pipe when `out` is given.
inline pid_t spawn(std::vector<std::string> argv, int* out = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (out) {
    if (pipe(pipe_fds) != 0) fail("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) fail("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipe_fds[1]);
    *out = pipe_fds[0];
  }
  return pid;
}

inline int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run(std::vector<std::string> argv) { return wait_for(spawn(std::move(argv))); }

template <class Condition>
inline bool eventually(Condition condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A fresh host root under a short temporary folder (the root carries the service sockets), made the
// host root, HOME and XDG folders of this process and what it starts. Returns the folder; the root
// is its "root".
inline fs::path temporary_mac() {
  std::string pattern = "/tmp/kib-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("mkdtemp");
  const fs::path temp = pattern;
  const fs::path root = temp / "root";
  const fs::path home = root / "Users/bench";
  for (const char* dir : {"private/tmp", "Volumes", "Library/Audio/Plug-Ins/Components", "Library/Audio/Plug-Ins/VST3"})
    fs::create_directories(root / dir);
  fs::create_directory_symlink("private/tmp", root / "tmp");
  fs::create_directories(home);
  setenv("KELVO_HOST_ROOT", root.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    fs::create_directories(home / ".local" / name);
    setenv(name, (home / ".local" / name).c_str(), 1);
  }
  if (run({KELVO_STANDIN_EXE, "link", root.string()}) != 0) fail("cannot lay out the stand-in tools");
  if (run({KELVO_CODESIGN_EXE, "install-anchor", root.string(), std::string(KELVO_SIGNING_DIR) + "/anchor.pem"}) != 0)
    fail("cannot install the signing anchor");
  write_file(root / "System/Library/CoreServices/SystemVersion.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductName</key>"
             "<string>macOS</string><key>ProductVersion</key><string>14.4</string></dict></plist>\n");
  return temp;
}

// The product's package (two plug-in bundles of size / 2 each) in a disk image, and the list the
// service stand-in serves it from.
inline void build_image(const fs::path& images, const std::string& product, const std::string& bundle,
                        std::uint64_t size) {
  const pkgfixture::FixtureIdentity identity{fs::path(KELVO_SIGNING_DIR) / "installer.pem",
                                             fs::path(KELVO_SIGNING_DIR) / "installer.key"};
  auto package = pkgfixture::build_product_package(bundle, "1.5.0", identity, false, size / 2);
  if (!package) fail(package.error());
  auto image = diskimage::write_image({{bundle + ".pkg", host::flatpkg::Member::Kind::File, *package, 0644}}, "PELLIN");
  if (!image) fail(image.error());
  package->clear();
  package->shrink_to_fit();
  const std::string filename = bundle + "-1.5.0-macOS.dmg";
  write_file(images / filename, *image);
  nlohmann::ordered_json list = {{"images",
                                  {{{"productId", product},
                                    {"version", "1.5.0"},
                                    {"filename", filename},
                                    {"size", image->size()},
                                    {"sha256", host::codesign::sha256_hex(*image)}}}}};
  write_file(images / "images.json", list.dump(2) + "\n");
}

inline void place_signed(const fs::path& from, const fs::path& to, const std::string& identifier) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  auto signed_ok = host::codesign::sign_executable(to, identifier, fs::path(KELVO_SIGNING_DIR) / "application.pem",
                                                   fs::path(KELVO_SIGNING_DIR) / "application.key");
  if (!signed_ok) fail(signed_ok.error());
}

// The application bundle: a signed copy of `program` in the application's place, the helper and the
// daemon's property list. Returns the program's place.
inline fs::path place_bundle(const fs::path& bundle, const fs::path& program) {
  const fs::path placed = bundle / "Contents/MacOS/kelvo-tesk";
  // The property list first: the programs' signatures seal it.
  write_file(bundle / "Contents/Library/LaunchDaemons/com.kelvoaudio.tesk.installer.plist", read_file(KELVO_DAEMON_PLIST));
  place_signed(program, placed, "com.kelvoaudio.tesk");
  place_signed(KELVO_HELPER_EXE, bundle / "Contents/Resources/KelvoTeskInstallerHelper", "com.kelvoaudio.tesk.installer");
  return placed;
}

// The service stand-in on a free port, serving the images: its process and its base address.
inline std::pair<pid_t, std::string> start_service(const fs::path& images) {
  int out = -1;
  const pid_t service = spawn({KELVO_SERVICE_EXE, "--port", "0", "--images", images.string()}, &out);
  std::string line;
  for (char c; read(out, &c, 1) == 1 && c != '\n';) line += c;
  close(out);
  if (!line.starts_with("listening on port ")) fail("the service stand-in did not start");
  return {service, "https://127.0.0.1:" + line.substr(18) + "/v1"};
}

}  // namespace bench
