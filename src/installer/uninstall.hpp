// The uninstall pipeline: a product's system plug-in bundles removed by the install service's
// helper or, where the helper is not available, with administrator rights; its bundle in the
// custom VST3 folder and, on request, its data folder; then an inspection proving that nothing of
// it is left.
#pragma once

#include "installer/install_service.hpp"
#include "installer/operation.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// Body of the command "uninstall_product": the operation frame around the pipeline.
boost::asio::awaitable<OperationOutcome> uninstall_product(InstallLock& lock, std::string product_id,
                                                           bool remove_everything,
                                                           UpdateActivity& gate = updater::ACTIVITY.get());

// The pipeline itself, run inside the frame.
boost::asio::awaitable<OperationOutcome> uninstall_pipeline(std::string product_id, bool remove_everything);

// One helper request with the first bundle name, made on the blocking pool.
boost::asio::awaitable<std::expected<HelperRemoval, std::string>> uninstall_platform(
    std::vector<std::string> bundle_names);

// The removal with administrator rights, run by osascript after the user gave the password. Its
// arguments come in pairs: a bundle path and the identity ("<device>:<inode>") of the folder that
// holds it, as this process found that folder. For each pair the privileged shell enters the folder,
// goes on only when it is that same folder, and removes the bundle by its name there, so a folder
// swapped for a link after the check leads the removal nowhere else. The paths reach the script as
// separate process arguments, never inside the script's text.
inline constexpr std::string_view REMOVAL_SCRIPT =
    "on run argv\n"
    R"script(set removeCommand to "/bin/sh -c 'while [ $# -ge 2 ]; do cd -P -- \"${1%/*}\" && [ \"$(/usr/bin/stat -f %d:%i .)\" = \"$2\" ] && /bin/rm -rf -- \"${1##*/}\" || exit 1; shift 2; done' sh")script"
    "\n"
    "repeat with itemPath in argv\n"
    "set removeCommand to removeCommand & \" \" & quoted form of itemPath\n"
    "end repeat\n"
    "do shell script removeCommand with administrator privileges\n"
    "end run";

// The arguments of osascript: "-e", the script, then for every bundle name the system Audio Unit
// and the system VST3 bundle path, each followed by its folder's identity. Each folder is opened
// beneath the host root without following a link: a folder reached through one fails with the
// removal sentence, and the bundles of a folder that does not exist are left out (there is nothing
// to remove).
std::expected<std::vector<std::string>, std::string> removal_arguments(const std::vector<std::string>& bundle_names);

boost::asio::awaitable<std::expected<void, std::string>> password_uninstall(std::vector<std::string> bundle_names);

}  // namespace installer
