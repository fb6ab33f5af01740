// Where the application keeps its per-user data, and crash-safe replacement of files there.
// The path functions only compute paths (they read HOME, or the user database when HOME is missing
// or empty) and may be called from any thread; the writers create the folders they need.
#pragma once

#include "catalog/json_reader.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace paths {

// HOME when set and not empty, else the user database's home directory for the real user id.
std::expected<std::filesystem::path, std::string> home_dir();
// home + "Library/Application Support/Kelvo Audio"
std::expected<std::filesystem::path, std::string> data_root();
// data root + "Tesk" + "settings.v2.json"
std::expected<std::filesystem::path, std::string> settings_file();
// data root + "Tesk" + "catalog-cache.json"
std::expected<std::filesystem::path, std::string> catalog_cache_file();
// data root + "Tesk" + "Downloads" (not created here)
std::expected<std::filesystem::path, std::string> downloads_dir();

// Replaces the file at `path` with exactly `bytes`: a fresh temporary file ".tmp" + six random
// letters or digits in the same folder, created exclusively with mode 0600 and locked while the
// write runs, written, flushed to stable storage, renamed over the target, and the folder flushed
// too. Once the rename has succeeded the write succeeds: a failed folder flush is only noted on
// standard error. On failure the target is left as it was and the temporary file is removed; stale
// temporary files of the same target (their writer was killed) are removed by the next write.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Writes a declared record (json_reader::Record) as compact JSON through atomic_write.
template <class T>
std::expected<void, std::string> atomic_write_json(const std::filesystem::path& path, const T& value) {
  auto bytes = json_reader::write(value);
  if (!bytes) return std::unexpected("Could not encode state: " + bytes.error());
  return atomic_write(path, *bytes);
}

}  // namespace paths
