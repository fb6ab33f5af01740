// The verified download: a product's installer, granted by the service, streamed into the
// downloads folder as "<filename>.part" while it is counted and hashed, and given its final name
// only when its byte count and SHA-256 digest match the catalogue. A download that fails for any
// reason removes its partial file before it reports the failure.
#pragma once

#include "catalog/api.hpp"
#include "catalog/catalog.hpp"
#include "host/limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace installer {

// No installer is larger than this (512 MiB).
inline constexpr std::uint64_t INSTALLER_SIZE_LIMIT = host::DOWNLOAD_SIZE_LIMIT;

// Downloads and verifies the release's installer; the final path or one error string. Emits
// "authorising", "downloading" (once written, at most every 1 MiB or 50 ms, and always for the last
// bytes) and "verifying"; never "failed" or "completed".
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified(
    const api::TeskApi& api, std::string product_id, catalog::PlatformRelease release);

// The grant's download path with white space trimmed, when it is safe to request.
std::expected<std::string, std::string> safe_download_path(std::string_view granted);

}  // namespace installer
