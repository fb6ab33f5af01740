// The running bundle: found from the executable's path, described by its Contents/Info.plist.
#include "host/update/update.hpp"

#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "runtime/version.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace update {

namespace {

using Plist = std::unique_ptr<void, void (*)(plist_t)>;

// Accepts only 44 characters of base64 that end in "=", the length of a 32-byte key.
std::optional<PublicKey> decode_key(const std::string& text) {
  // 32 bytes are 44 characters of base64 with one "=" of padding.
  if (text.size() != 44 || text.back() != '=') return std::nullopt;
  unsigned char out[33];
  // EVP_DecodeBlock counts padding as decoded bytes: 44 characters are 11 groups of 3, so 33. Any
  // other result means the text was not valid base64, and only the first 32 bytes form the key.
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return std::nullopt;
  PublicKey key;
  std::copy(out, out + 32, key.begin());
  return key;
}

}  // namespace

// Finds the bundle and reads its required settings. The version, an https feed and a valid key are
// all needed, or an error message is returned.
std::expected<Bundle, std::string> running_bundle() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The application's executable cannot be found: " + ec.message());
  Bundle bundle;
  // Walks up from the executable's folder to the nearest ".app" ancestor. For example,
  // /opt/Foo.app/Contents/Linux/foo gives the path /opt/Foo.app and the executable
  // Contents/Linux/foo. The walk ends at "/", which has no relative part.
  for (auto dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") {
      bundle.path = dir;
      break;
    }
  }
  if (bundle.path.empty()) return std::unexpected("The application does not run from an application bundle.");
  bundle.executable = exe.lexically_relative(bundle.path);

  auto strings = info_strings(bundle.path);
  if (!strings) return std::unexpected(strings.error());
  auto string_value = [&](const char* key) -> std::optional<std::string> {
    auto found = strings->find(key);
    return found == strings->end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  auto version = string_value("CFBundleShortVersionString");
  auto feed = string_value("SUFeedURL");
  auto key = string_value("SUPublicEDKey");
  if (!version) return std::unexpected("The application bundle's Info.plist names no version.");
  if (!feed || !feed->starts_with("https://")) {
    return std::unexpected("The application bundle's Info.plist names no https update feed.");
  }
  // A missing key and a badly encoded key give the same error.
  auto decoded = key ? decode_key(*key) : std::nullopt;
  if (!decoded) return std::unexpected("The application bundle's Info.plist names no valid update key.");
  bundle.version = *version;
  bundle.feed_url = *feed;
  bundle.public_key = *decoded;
  auto name = string_value("CFBundleName");
  // Without CFBundleName, "Foo.app" is named "Foo".
  bundle.name = name ? *name : bundle.path.stem().string();
  return bundle;
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> info_strings(
    const std::filesystem::path& bundle) {
  // The bundle is opened as a directory so that read_info resolves Contents/Info.plist beneath
  // that descriptor.
  UniqueFd folder(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected("The application bundle's Info.plist cannot be read.");
  auto info = read_info(folder.get());
  if (!info) return std::unexpected(info.error());
  return std::move(info->strings);
}

// Keeps the raw bytes and the top-level string entries.
std::expected<InfoPlist, std::string> read_info(int bundle) {
  const auto unreadable = std::unexpected(std::string("The application bundle's Info.plist cannot be read."));
  // O_NONBLOCK keeps the open of a FIFO from hanging. The fstat check that follows then rejects
  // anything that is not a regular file.
  UniqueFd file = host::open_beneath(bundle, "Contents/Info.plist", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable;
  InfoPlist info;
  // An Info.plist is a few kilobytes; one that is not is no bundle's.
  constexpr std::uint64_t LIMIT = 1 << 20;
  // Reading stops at 1 MiB or after 30 seconds, and either is treated as a failure.
  auto read = host::read_pieces(file.get(), LIMIT, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                [&](std::string_view piece) { info.bytes.append(piece); });
  if (!read || info.bytes.empty()) return unreadable;
  plist_t root = nullptr;
  // The result of the parse is not checked here; after a failed parse root stays null, and the
  // test below rejects it. The owner frees the tree on every return.
  plist_from_memory(info.bytes.data(), static_cast<std::uint32_t>(info.bytes.size()), &root);
  Plist owner(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    return std::unexpected("The application bundle's Info.plist is not valid.");
  }
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    // The library allocates each key, so the key is freed every turn. A null key marks the end of
    // the dictionary.
    plist_dict_next_item(root, it, &key, &node);
    if (key == nullptr) break;
    std::uint64_t length = 0;
    const char* raw = plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, &length) : nullptr;
    // Only non-empty string values are kept; values of other types are skipped.
    if (raw != nullptr && length > 0) info.strings.emplace(key, std::string(raw, static_cast<std::size_t>(length)));
    std::free(key);
  }
  std::free(it);
  return info;
}

bool is_newer(std::string_view candidate, std::string_view reference) {
  // The arguments are reversed: candidate is newer exactly when reference is older than it.
  return app::version_is_older(reference, candidate);
}

}  // namespace update
