// What a killed run of the application left behind, reclaimed when it starts again: the disk images
// it had mounted ("/Volumes/Kelvo Tesk <uuid>", detached once the process that attached them no
// longer runs), its temporary expansion folders and its downloaded installers. Work of a process that still runs (another
// instance, a queued install) is never touched.
#pragma once

#include "installer/operation.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The start of this process's temporary expansion folders' names: "kelvo-tesk-vst3-<pid>-".
std::string expansion_folder_prefix();

// One image the system reports attached: its mount point and the process that attached it.
struct AttachedImage {
  std::filesystem::path mount_point;
  int process = 0;
  bool operator==(const AttachedImage&) const = default;
};

// The images of installs ("Kelvo Tesk <uuid>" in "/Volumes" under the host root) in the report of
// "hdiutil info".
std::vector<AttachedImage> install_images(std::string_view info);

// Detaches the install images of processes that no longer run, removes their expansion folders and
// empties the downloads folder, holding the install lock meanwhile. Failures are left for the next
// start.
boost::asio::awaitable<void> reclaim_leftovers(InstallLock& lock);

}  // namespace installer
