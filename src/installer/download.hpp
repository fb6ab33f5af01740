// The verified download: a product's installer, granted by the service, streamed into the
// downloads folder as "<filename>.part" while it is counted and hashed, and given its final name
// only when its byte count and SHA-256 digest match the catalogue. A download that fails for any
// reason removes its partial file before it reports the failure.
#pragma once

#include "catalog/api.hpp"
#include "catalog/catalog.hpp"
#include "host/limits.hpp"
#include "host/unique_fd.hpp"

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

// The downloads folder held by this process while an installer is downloaded there and until its
// install has deleted it: a shared lock on the folder. Several runs of the same user (one per
// session) share the folder; the start's reclaim removes what it holds only while it can take the
// lock exclusively, so it never removes a download another run is still writing or installing.
class DownloadsHold {
 public:
  // Holds the downloads folder, creating it when it is missing. Where the folder cannot be opened
  // or locked the hold is empty: the reclaim, which needs the same lock, then removes nothing.
  static DownloadsHold take();

 private:
  host::UniqueFd folder_;
};

// The downloads folder `folder` opened and locked exclusively, when no run holds it; an empty
// descriptor otherwise (or when it cannot be opened or locked).
host::UniqueFd downloads_held_alone(const std::filesystem::path& folder);

// The grant's download path with white space trimmed, when it is safe to request.
std::expected<std::string, std::string> safe_download_path(std::string_view granted);

}  // namespace installer
