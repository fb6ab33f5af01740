// The install pipeline: the product and its macOS release from the operation catalogue, the
// verified download, the disk image mounted read-only, its one package installed through the
// install service, the system Installer or into the custom VST3 folder, the image detached and the
// installer deleted, and an inspection proving that every chosen format is in place.
#pragma once

#include "catalog/api.hpp"
#include "catalog/catalog.hpp"
#include "catalog/settings.hpp"
#include "installer/operation.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace installer {

// Body of the command "install_product": the operation frame around the pipeline. `api` is the
// application's web-service client, `lock` its install lock.
boost::asio::awaitable<OperationOutcome> install_product(const api::TeskApi& api, InstallLock& lock,
                                                         std::string product_id,
                                                         UpdateActivity& gate = updater::ACTIVITY.get());

// The failure of an install whose settings choose no format (a settings file the save did not
// write): told before anything is downloaded, rather than completing with nothing installed.
inline constexpr const char* NO_FORMAT_CHOSEN = "Choose VST3 or Audio Unit in the settings before installing.";

// The pipeline itself, run inside the frame.
boost::asio::awaitable<OperationOutcome> install_pipeline(const api::TeskApi& api, std::string product_id);

// Everything from the disk-image check to the detach.
boost::asio::awaitable<std::expected<void, std::string>> install_platform(catalog::CatalogProduct product,
                                                                          app::TeskSettings settings,
                                                                          std::filesystem::path installer,
                                                                          std::string release_version);

// Copies the package's one VST3 bundle into the custom VST3 folder, when that is chosen.
boost::asio::awaitable<std::expected<void, std::string>> install_custom_vst3(std::filesystem::path package,
                                                                             catalog::CatalogProduct product,
                                                                             app::TeskSettings settings);

// The mount point of one install: "/Volumes/Kelvo Tesk <uuid>" (a fresh version-4 UUID, lower
// case), under the host root.
std::filesystem::path fresh_mount_point();

}  // namespace installer
