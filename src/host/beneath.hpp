// Folders someone else may change, handled without being led out of them: a path opened beneath a
// folder never passes a symbolic link, and a bundle is put in place or removed whole, through a
// hidden sibling in its own folder, so a kill at any moment leaves the old bundle or the new one
// (or none), never part of one. Hidden siblings a killed process left behind are recognised by
// their name and reclaimed by the next process that works in the folder.
#pragma once

#include "host/unique_fd.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Opens the folder at `path` (O_PATH) when no component of the path is a symbolic link; -1 with
// errno otherwise (ELOOP for a link).
UniqueFd open_folder_without_links(const std::filesystem::path& path);

// Opens `relative` (names separated by "/") beneath the folder `folder` with `flags`, refusing any
// symbolic link on the way and any way out of the folder; -1 with errno otherwise.
UniqueFd open_beneath(int folder, std::string_view relative, int flags);

// The names in the folder `dir` (without "." and ".."), in the order the folder gives them; errno on
// failure.
std::expected<std::vector<std::string>, int> entry_names(int dir);

// Opens the fixed system folder `absolute` ("/Library/Audio/Plug-Ins/VST3") beneath the host root
// (which is opened as configured) with no symbolic link below the root; -1 with errno otherwise.
UniqueFd open_system_folder(std::string_view absolute);

// Opens the folder `relative` (names separated by "/") beneath `folder` (O_PATH), creating each
// missing folder on the way with `mode` relative to its opened parent. A symbolic link (or a file)
// on the way is refused before anything past it is created: -1 with errno (ELOOP for a link,
// ENOTDIR for a file).
UniqueFd make_folders_beneath(int folder, std::string_view relative, unsigned mode = 0755);

// The same for a fixed system folder beneath the host root, as open_system_folder opens it.
UniqueFd make_system_folder(std::string_view absolute);

// The identity of the open file or folder `fd` as "<device>:<inode>" in decimal (what "stat -f %d:%i"
// prints on macOS), telling whether two openings reached the same one; empty when it cannot be read.
std::string file_identity(int fd);

// A fresh hidden name for work on `base` inside one folder: ".kelvo-tesk-<pid>.<start>-<base>-<random>",
// its owner this process (host/owner.hpp).
std::string hidden_sibling_name(std::string_view base);

// Whether `name` is a hidden sibling whose owner no longer runs (or is this process, which calls
// this only when it has no work of its own in progress).
bool stale_hidden_sibling(std::string_view name);

// Whether no process with the id `pid` runs.
bool process_gone(int pid);

// Whether `name` begins with `prefix` and an owner (host/owner.hpp) that no longer runs: a file or
// folder of a process that was killed before it could remove it.
bool owner_gone(std::string_view name, std::string_view prefix);

// Removes every entry of `folder` whose name is `prefix` and an owner that no longer runs, with
// everything beneath it and never following a link; failures are left for the next time.
void remove_orphans(int folder, std::string_view prefix);

// Removes every stale hidden sibling in `folder`; failures are left for the next sweep.
void sweep_hidden_siblings(int folder);

// The system folders that packages install plug-ins and applications into.
inline constexpr std::string_view COMPONENTS_FOLDER = "/Library/Audio/Plug-Ins/Components";
inline constexpr std::string_view VST3_FOLDER = "/Library/Audio/Plug-Ins/VST3";
inline constexpr std::string_view APPLICATIONS_FOLDER = "/Applications";
inline constexpr std::array<std::string_view, 3> INSTALL_FOLDERS{COMPONENTS_FOLDER, VST3_FOLDER, APPLICATIONS_FOLDER};

// Removes the stale hidden siblings in each of INSTALL_FOLDERS, opened as open_system_folder opens
// them (a folder that is missing or reached through a link is left alone): what an install or a
// removal killed part way left there.
void sweep_install_folders();

// Removes the entry `name` of `folder` with everything beneath it, never following a symbolic link
// (a link is removed itself). The error is the errno of the first failure.
std::expected<void, int> remove_tree_at(int folder, const std::string& name);

// Removes the entry `name` of `folder` whole: it is first renamed to a hidden sibling, which is then
// removed; a kill in between leaves a hidden sibling for the next sweep, never a part of the entry
// under its own name. A missing entry is ENOENT.
std::expected<void, int> remove_whole(int folder, const std::string& name);

// Puts the finished entry `staged` of `folder` in place as `name`: exchanged atomically with an entry
// already there (which is then removed), or renamed when there is none.
std::expected<void, int> place_whole(int folder, const std::string& staged, const std::string& name);

// The same between two held folders of one file system: the entry `staged` of `from` takes the place
// of `name` in `folder`; the entry it replaces is exchanged into `from` and removed there. Neither
// folder is reached by a path, so whatever happens to their names meanwhile, only they are touched.
std::expected<void, int> place_whole(int from, const std::string& staged, int folder, const std::string& name);

}  // namespace host
