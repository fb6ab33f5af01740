// Where the update framework unpacks an update: a hidden folder beside the bundle,
// "<prefix><owner>-XXXXXX" with the prefix below and the owner of host/owner.hpp. The framework
// makes it; the application's next start removes one whose owner was killed (src/installer/reclaim).
#pragma once

#include <string>
#include <string_view>

namespace update {

// ".<bundle folder name>.update-", e.g. ".Kelvo Tesk.app.update-".
inline std::string staging_prefix(std::string_view bundle_folder) {
  return "." + std::string(bundle_folder) + ".update-";
}

}  // namespace update
