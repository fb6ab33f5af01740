/*
 * Removes one product's plug-ins and, when asked, its data, then checks that the product shows no
 * installed format. `uninstall_pipeline` first asks the install helper on the blocking pool. Only
 * when the helper answers that it is not available does it build osascript arguments with
 * `removal_arguments` and run the privileged script. Custom VST3 bundles and the data folder go
 * next through `remove_if_present`, and the first failing step ends the pipeline with its message.
 * `uninstall_product` wraps the pipeline in `run_operation` with the install lock and the update
 * gate.
 */
#include "installer/uninstall.hpp"

#include "catalog/installed.hpp"
#include "catalog/paths.hpp"
#include "catalog/product_list.hpp"
#include "catalog/settings.hpp"
#include "catalog/text.hpp"
#include "host/beneath.hpp"
#include "host/system.hpp"
#include "installer/events.hpp"
#include "installer/tools.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <system_error>

namespace installer {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Done = std::expected<void, std::string>;

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Shared by the `removal_arguments` failures and by `command_status`, so a folder that could not
// be checked and a failed osascript run read alike.
constexpr const char* REMOVAL_SENTENCE = "macOS could not remove the selected Kelvo product";

// Removes the tree at `path` when something is there (links followed for the question), on the
// blocking pool; a missing path is skipped.
awaitable<Done> remove_if_present(fs::path path) {
  // The work refers to this frame's values and leaves its result here: under GCC 12 a closure that
  // owns short strings does not survive the trip through the blocking pool intact.
  Done removed;
  // The lambda always returns true and its own result is discarded; `removed` carries the outcome.
  // When `exists` reports false, or reports an error, `removed` stays a default `Done`, which is
  // success.
  auto removal = runtime::run_blocking([&removed, &path] {
    std::error_code error;
    if (fs::exists(path, error)) removed = remove_tree(path);
    return true;
  });
  (void)co_await std::move(removal);
  co_return removed;
}

// Step 7: the product's bundles in the custom VST3 folder, when that folder is in use.
awaitable<Done> remove_custom_bundles(const app::TeskSettings& settings, const std::vector<std::string>& names) {
  // A disabled setting, or an enabled one whose folder is blank after trimming, means there is
  // nothing to remove; neither counts as a failure.
  if (!settings.customVst3Enabled || text::trim_unicode(settings.customVst3Directory).empty()) co_return Done{};
  // A relative folder would be taken from whatever folder the application was started in.
  const auto folder = app::custom_vst3_folder(settings);
  if (!folder) co_return fail(app::CUSTOM_VST3_REQUIRED);
  // Names are removed in turn and the first failure stops the loop, leaving the later names'
  // bundles in place.
  for (const auto& name : names) {
    auto removal = remove_if_present(*folder / (name + ".vst3"));
    auto removed = co_await std::move(removal);
    if (!removed) co_return fail("Could not remove the custom VST3 bundle: " + removed.error());
  }
  co_return Done{};
}

// Step 8: the product's folder in the data root.
awaitable<Done> remove_product_data(const std::string& first_name) {
  auto root = paths::data_root();
  if (!root) co_return fail(root.error());
  // Only the first bundle name names the data folder: with names "A" and "B" it is `<root>/A`.
  auto removal = remove_if_present(*root / first_name);
  auto removed = co_await std::move(removal);
  if (!removed) co_return fail("The plug-in was removed, but its creative data could not be deleted: " + removed.error());
  co_return Done{};
}

}  // namespace

awaitable<std::expected<HelperRemoval, std::string>> uninstall_platform(std::vector<std::string> bundle_names) {
  try {
    std::expected<HelperRemoval, std::string> removal;
    // Only the first name is sent. `uninstall_pipeline` checks that the names are not empty before
    // calling, which `front()` needs.
    auto request = runtime::run_blocking([&removal, &bundle_names] {
      removal = helper_uninstall(bundle_names.front());
      return true;
    });
    (void)co_await std::move(request);
    co_return removal;
  } catch (const std::exception& failure) {
    co_return fail(std::string("The uninstall task stopped unexpectedly: ") + failure.what());
  }
}

std::expected<std::vector<std::string>, std::string> removal_arguments(const std::vector<std::string>& bundle_names) {
  struct Folder {
    const char* system;
    const char* extension;
    std::string identity;  // empty when the folder does not exist
  };
  Folder folders[] = {{"/Library/Audio/Plug-Ins/Components", ".component", {}}, {"/Library/Audio/Plug-Ins/VST3", ".vst3", {}}};
  for (auto& folder : folders) {
    const host::UniqueFd opened = host::open_system_folder(folder.system);
    // errno is saved at once, before `file_identity` or the message lookup can change it.
    const int error = errno;
    // A missing folder is skipped and keeps an empty identity. Any other failure to open, or an
    // identity that could not be read, ends with the removal sentence.
    if (!opened && error == ENOENT) continue;
    if (opened) folder.identity = host::file_identity(opened.get());
    if (folder.identity.empty())
      return fail(std::string(REMOVAL_SENTENCE) + ": " + std::generic_category().message(opened ? errno : error));
  }
  std::vector<std::string> args{"-e", std::string(REMOVAL_SCRIPT)};
  // Pairs come out name by name, Components before VST3. For names A and B with both folders
  // present, the list after the script is A.component, its id, A.vst3, its id, then the same for
  // B. With both folders missing, only "-e" and the script remain and the shell loop removes
  // nothing.
  for (const auto& name : bundle_names) {
    for (const auto& folder : folders) {
      if (folder.identity.empty()) continue;
      args.push_back((host::system_path(folder.system) / (name + folder.extension)).string());
      args.push_back(folder.identity);
    }
  }
  return args;
}

awaitable<Done> password_uninstall(std::vector<std::string> bundle_names) {
  auto arguments = removal_arguments(bundle_names);
  if (!arguments) co_return fail(arguments.error());
  Command removal{"/usr/bin/osascript", std::move(*arguments)};
  auto removing = command_status(std::move(removal), REMOVAL_SENTENCE);
  co_return co_await std::move(removing);
}

awaitable<OperationOutcome> uninstall_pipeline(std::string product_id, bool remove_everything) {
  auto catalogue = app::operation_catalog();
  if (!catalogue) co_return fail(catalogue.error());
  auto product = product_by_id(std::move(catalogue->products), product_id);
  if (!product) co_return fail(product.error());
  const app::TeskSettings settings = app::load_settings();
  emit(product_id, "uninstalling", 0.35, "Removing plug-in formats");

  const auto names = app::plugin_bundle_names(product_id);
  if (names.empty()) co_return fail(NO_BUNDLE_NAME);
  auto asking = uninstall_platform(names);
  auto helper = co_await std::move(asking);
  if (!helper) co_return fail(helper.error());  // no second route after the helper's own answer
  // Only `NotAvailable` sends the removal to the password route; any other answer goes straight on
  // to the custom bundles.
  if (*helper == HelperRemoval::NotAvailable) {
    auto removing = password_uninstall(names);
    if (auto removed = co_await std::move(removing); !removed) co_return fail(removed.error());
  }
  auto removing_custom = remove_custom_bundles(settings, names);
  if (auto custom = co_await std::move(removing_custom); !custom) co_return fail(custom.error());
  if (remove_everything) {
    auto removing_data = remove_product_data(names.front());
    if (auto data = co_await std::move(removing_data); !data) co_return fail(data.error());
  }
  // Formats are inspected again with the same settings, so a bundle left by any route fails the
  // operation even after every step reported success.
  if (!app::inspect_product(product_id, settings).installed_formats.empty()) {
    co_return fail(product->name + " plug-in files are still present after uninstalling.");
  }
  emit(product_id, "completed", 1, product->name + " uninstalled");
  co_return OperationResult{product_id, "available", std::nullopt};
}

awaitable<OperationOutcome> uninstall_product(InstallLock& lock, std::string product_id, bool remove_everything,
                                              UpdateActivity& gate) {
  // The lambda copies the id and flag before the next line moves `product_id` into
  // `run_operation`, so the pipeline still has them whenever it starts.
  Pipeline pipeline = [product_id, remove_everything] { return uninstall_pipeline(product_id, remove_everything); };
  return run_operation(lock, std::move(product_id), std::move(pipeline), gate);
}

}  // namespace installer
