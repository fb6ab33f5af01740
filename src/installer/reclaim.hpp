// What a killed run of the application left behind, reclaimed when it starts again: the disk images
// it had mounted ("/Volumes/Kelvo Tesk <uuid>", detached once the process that attached them no
// longer runs; a folder of that name that no attached image names is someone else's and stays), its
// temporary expansion folders, its downloaded installers and their ".part" files (while no other run
// of the user holds the downloads folder), the hidden copies in the custom VST3 folder, and the
// self-update's staging folders beside the bundle. An owner is a process told by its id and start
// time (host/owner.hpp): work of a process that still runs (another instance, a queued install) is
// never touched, and no link is ever followed.
#pragma once

#include "installer/operation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The start of this process's temporary expansion folders' names: "kelvo-tesk-vst3-<pid>.<start>-".
std::string expansion_folder_prefix();

// One image the system reports attached: its mount point and the process that attached it (its id
// and, where the report gives it, its start time; 0 when not given).
struct AttachedImage {
  std::filesystem::path mount_point;
  int process = 0;
  std::uint64_t started = 0;
  bool operator==(const AttachedImage&) const = default;
};

// The images of installs ("Kelvo Tesk <uuid>" in "/Volumes" under the host root) in the report of
// "hdiutil info".
std::vector<AttachedImage> install_images(std::string_view info);

// Whether the process that attached `image` still runs. Init (or a process id of 1 or below) never
// asked for an attach: it is what a tool whose requester had ended would have named.
bool attached_by_running_process(const AttachedImage& image);

// Removes what killed runs left (see above), holding the install lock meanwhile. Failures are left
// for the next start.
boost::asio::awaitable<void> reclaim_leftovers(InstallLock& lock);

}  // namespace installer
