// The reader of a program's signature file: the CMS container, then the signed content it carries
// (the content reader is also fed the input directly, since a mutated container seldom verifies).
// Never crash; whatever is read back is well formed.
#include "host/codesign/codesign.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void read_content(std::string_view text) {
  auto content = host::codesign::parse_signature_content(text);
  if (!content) return;
  if (content->program_sha256.empty()) std::abort();
  for (const auto* seal : {&content->sealed, &content->sealed_links})
    for (const auto& [path, digest] : *seal)
      if (path.empty() || digest.empty() || path.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto signed_content = host::codesign::verify_data(bytes)) read_content(signed_content->content);
  read_content(bytes);
  return 0;
}
