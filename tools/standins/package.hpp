// Installing a flat package's chosen components into the host root: shared by the `installer`
// command-line tool and the Installer application (opened through `open`).
#pragma once

#include "host/flatpkg/flatpkg.hpp"

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace standin {

// A package read where it lies: its members' bytes stay in the file until a payload is installed.
struct Package {
  host::flatpkg::PackageFile file;
  host::flatpkg::Distribution distribution;
};

// Opens a package; a signed one must carry an intact signature (an unsigned one installs, as on
// the real system).
std::expected<Package, std::string> open_package(const std::string& path);

// Installs the payload of every selected choice at its install location under the host root.
// `changes` maps choice identifiers to selected or not; a choice it does not name keeps its
// start_selected. Each bundle is written beside the installed ones and then takes its place whole, so
// a failure or a kill leaves the previous bundle or the new one, never part of one; its files are
// new files (never rewritten in place), as the real Installer's are. Each payload is streamed
// from the package to the disk as it is decompressed.
std::expected<void, std::string> install_choices(const Package& package, const std::map<std::string, bool>& changes);

}  // namespace standin
