#include "installer/tools.hpp"

#include "catalog/text.hpp"
#include "host/system.hpp"
#include "runtime/process.hpp"
#include "runtime/utf8.hpp"

#include <system_error>

namespace installer {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<void, std::string>> command_status(Command command, std::string sentence) {
  // Every awaited call is made in a statement of its own: GCC 12 mishandles temporaries that live
  // across a suspension point.
  auto running = runtime::run_process(host::system_path(command.program), std::move(command.args));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(sentence + ": " + ran.error());
  if (!ran->success()) {
    const std::string detail = runtime::utf8_lossy(ran->err);
    const auto trimmed = text::trim_unicode(detail);
    if (trimmed.empty()) co_return std::unexpected(std::move(sentence));
    co_return std::unexpected(sentence + ": " + std::string(trimmed));
  }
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
  std::error_code error;
  const auto kind = fs::symlink_status(path, error);
  if (error) return std::unexpected(error.message());
  if (kind.type() == fs::file_type::symlink) {
    fs::remove(path, error);
  } else if (kind.type() == fs::file_type::directory) {
    fs::remove_all(path, error);
  } else {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(error.message());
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
