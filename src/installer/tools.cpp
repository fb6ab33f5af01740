#include "installer/tools.hpp"

#include "catalog/text.hpp"
#include "host/beneath.hpp"
#include "host/system.hpp"
#include "runtime/process.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace installer {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_command(Command command) {
  // Every awaited call is made in a statement of its own: GCC 12 mishandles temporaries that live
  // across a suspension point.
  // The tool's work is this process's: it ends with it, so a killed application leaves no tool that
  // unpacks, expands or copies on with nobody to clean up after it.
  auto running =
      runtime::run_process(host::system_path(command.program), std::move(command.args), {.die_with_parent = true});
  co_return co_await std::move(running);
}

std::optional<std::string> command_failure(const std::expected<runtime::ProcessOutput, std::string>& ran,
                                           std::string sentence) {
  if (!ran) return sentence + ": " + ran.error();
  if (ran->success()) return std::nullopt;
  const std::string detail = runtime::utf8_lossy(ran->err);
  const auto trimmed = text::trim_unicode(detail);
  if (trimmed.empty()) return sentence;
  return sentence + ": " + std::string(trimmed);
}

boost::asio::awaitable<std::expected<void, std::string>> command_status(Command command, std::string sentence) {
  auto running = run_command(std::move(command));
  auto ran = co_await std::move(running);
  if (auto failure = command_failure(ran, std::move(sentence))) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> find_files(const fs::path& folder, std::string_view extension,
                                            std::vector<fs::path>& found) {
  const auto failed = [](const std::error_code& error) {
    return std::unexpected("Could not inspect the installer: " + error.message());
  };
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return failed(error);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return failed(error);
    const fs::path& path = entries->path();
    // Only real files and folders count: a link (to a package or folder elsewhere, perhaps outside
    // the image) is neither taken nor followed, so the search stays inside the tree it was given.
    const auto kind = entries->symlink_status(error);
    if (error) return failed(error);
    const bool folder_entry = kind.type() == fs::file_type::directory;
    if (!folder_entry && kind.type() != fs::file_type::regular) continue;
    const std::string name_extension = path.extension().string();
    if (!name_extension.empty() && text::is_utf8(name_extension) && std::string_view(name_extension).substr(1) == extension) {
      found.push_back(path);
      continue;
    }
    if (folder_entry) {
      if (auto inner = find_files(path, extension, found); !inner) return inner;
    }
  }
  if (error) return failed(error);
  return {};
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  const auto failed = [](int error) { return std::unexpected(std::generic_category().message(error)); };
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  host::UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failed(errno);
  struct stat st{};
  if (name.empty() || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(name.empty() ? ENOENT : errno);
  if (S_ISLNK(st.st_mode)) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return failed(errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  // Renamed aside first, so a kill leaves the whole folder or none under its name.
  host::sweep_hidden_siblings(folder.get());
  if (auto removed = host::remove_whole(folder.get(), name); !removed) return failed(removed.error());
  return {};
}

std::expected<catalog::CatalogProduct, std::string> product_by_id(std::vector<catalog::CatalogProduct> products,
                                                                  std::string_view product_id) {
  for (auto& product : products) {
    if (product.id == product_id) return std::move(product);
  }
  return std::unexpected(std::string(PRODUCT_NOT_AVAILABLE));
}

}  // namespace installer
