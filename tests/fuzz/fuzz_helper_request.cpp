// libFuzzer target: the helper's reading of one incoming frame into a request. Any byte string must
// decode or be refused without harm; decoding is pure (nothing is installed or removed here).
#include "requests.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  host::xpc::FrameReader reader;
  reader.append(bytes);
  for (int i = 0; i < 64; ++i) {
    auto frame = reader.next();
    if (!frame || !*frame) break;
    if (auto request = helper::decode_request((*frame)->object)) {
      // A decoded request round-trips through the wire format unchanged.
      std::string again = host::xpc::encode_frame(**frame);
      auto decoded = host::xpc::decode_frame(std::string_view(again).substr(4));
      if (!decoded || decoded->object != (*frame)->object) __builtin_trap();
    }
  }
  return 0;
}
