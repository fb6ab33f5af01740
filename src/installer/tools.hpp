// What the install and uninstall pipelines share: running one system tool with its failure turned
// into a sentence, searching a folder tree for entries of one extension, and looking a product up
// in the operation catalogue.
#pragma once

#include "catalog/catalog.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// A system tool with its arguments, prepared but not started. The program is the tool's path as
// the system names it ("/usr/bin/hdiutil"); it is resolved under the host root when it runs.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Runs the command with no input, its output captured, and awaits its end; the tool is killed if this
// process ends first. The error is the system's text for a tool that cannot be started.
boost::asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_command(Command command);

// The failure of a command as `run_command` reports it, told with the step's sentence: a tool that
// could not be started is "<sentence>: <system error>"; one that did not succeed is "<sentence>:
// <its standard error, trimmed>", or the sentence alone when that is empty. Nothing on success.
std::optional<std::string> command_failure(const std::expected<runtime::ProcessOutput, std::string>& ran,
                                           std::string sentence);

// `run_command` and `command_failure` in one: runs the command and fails with the step's sentence.
boost::asio::awaitable<std::expected<void, std::string>> command_status(Command command, std::string sentence);

// Appends to `found` every entry of the tree under `folder` whose extension (without the dot) is
// exactly `extension`, in listing order; a match is not searched further. Only regular files and
// folders are taken or searched: symbolic links (and other kinds of entry) are skipped. A folder that cannot be listed fails with "Could not inspect the
// installer: {e}".
std::expected<void, std::string> find_files(const std::filesystem::path& folder, std::string_view extension,
                                            std::vector<std::filesystem::path>& found);

// Removes what is at `path`: a folder with everything in it (first renamed to a hidden sibling, so
// a kill leaves it whole or gone), or a symbolic link itself (never its target). Anything else (a plain file) is not a tree and fails with the system's "Not a
// directory"; so does a missing path, with its own text.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

inline constexpr const char* PRODUCT_NOT_AVAILABLE = "This product is not available in the current catalogue.";
inline constexpr const char* NO_BUNDLE_NAME = "This product does not have a supported macOS bundle name.";

// The first product whose `id` equals `product_id` byte for byte.
std::expected<catalog::CatalogProduct, std::string> product_by_id(std::vector<catalog::CatalogProduct> products,
                                                                  std::string_view product_id);

}  // namespace installer
