#include "installer/reclaim.hpp"

#include "catalog/paths.hpp"
#include "host/beneath.hpp"
#include "host/system.hpp"
#include "runtime/process.hpp"

#include <unistd.h>

#include <charconv>
#include <system_error>

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXPANSION_PREFIX = "kelvo-tesk-vst3-";
constexpr std::string_view MOUNT_PREFIX = "Kelvo Tesk ";

// A version-4 UUID in its hyphenated lower-case form, as the mount points are named.
bool install_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string expansion_folder_prefix() { return std::string(EXPANSION_PREFIX) + std::to_string(::getpid()) + "-"; }

std::vector<AttachedImage> install_images(std::string_view info) {
  const fs::path volumes = host::system_path("/Volumes");
  std::vector<AttachedImage> images;
  int process = 0;
  while (!info.empty()) {
    const auto end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info.remove_prefix(end == std::string_view::npos ? info.size() : end + 1);
    if (line.starts_with("=====")) {
      process = 0;
    } else if (line.starts_with("process ID")) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view number = line.substr(colon + 1);
      while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
      if (std::from_chars(number.data(), number.data() + number.size(), process).ec != std::errc()) process = 0;
    } else if (line.starts_with("/dev/")) {
      const auto tab = line.rfind('\t');
      if (tab == std::string_view::npos) continue;
      const fs::path point(std::string(line.substr(tab + 1)));
      const std::string name = point.filename().string();
      if (point.parent_path() == volumes && name.starts_with(MOUNT_PREFIX) &&
          install_uuid(std::string_view(name).substr(MOUNT_PREFIX.size())))
        images.push_back({point, process});
    }
  }
  return images;
}

boost::asio::awaitable<void> reclaim_leftovers(InstallLock& lock) {
  // Held throughout, so no operation of this process downloads, mounts or expands meanwhile.
  auto held = co_await lock.acquire();
  std::error_code error;
  // A downloaded installer lives only for its install: whatever is in the folder now is left over.
  if (auto downloads = paths::downloads_dir()) {
    for (fs::directory_iterator it(*downloads, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
    }
    error.clear();
  }
  const fs::path temporary = fs::temp_directory_path(error);
  for (fs::directory_iterator it(temporary, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (host::owner_gone(it->path().filename().string(), EXPANSION_PREFIX)) fs::remove_all(it->path(), ignored);
  }
  auto asking = runtime::run_process(host::system_path("/usr/bin/hdiutil"), {"info"});
  auto info = co_await std::move(asking);
  if (!info || !info->success()) co_return;
  for (const auto& image : install_images(info->out)) {
    if (!host::process_gone(image.process)) continue;  // an install of a running process (or of none known)
    auto detaching = runtime::run_process(host::system_path("/usr/bin/hdiutil"), {"detach", image.mount_point.string()});
    (void)co_await std::move(detaching);
  }
}

}  // namespace installer
