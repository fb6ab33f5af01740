// libFuzzer target: the socket loop's frame reader. The input is a stream cut into pieces of sizes
// taken from its own bytes, as reads from a socket would cut it. Whatever the cut, the reader must
// hand out the same frames as from the stream read whole, never buffer more than one frame and one
// piece, and every frame it hands out must encode back to bytes that decode to the same frame.
#include "host/xpc/xpc.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
  std::vector<host::xpc::Frame> frames;
  bool malformed = false;
};

bool same(const host::xpc::Frame& a, const host::xpc::Frame& b) {
  return a.kind == b.kind && a.number == b.number && a.object == b.object;
}

// Feeds `stream` in pieces; the sizes cycle through `cuts` (1 to 256 bytes each).
Outcome read_in_pieces(std::string_view stream, std::string_view cuts) {
  Outcome out;
  host::xpc::FrameReader reader;
  std::size_t turn = 0;
  while (!stream.empty() && !out.malformed) {
    const std::size_t size = cuts.empty() ? stream.size() : 1 + static_cast<std::uint8_t>(cuts[turn++ % cuts.size()]);
    const std::string_view piece = stream.substr(0, size);
    stream.remove_prefix(piece.size());
    reader.append(piece);
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        out.malformed = true;
        break;
      }
      if (!*frame) break;
      out.frames.push_back(std::move(**frame));
    }
    if (reader.buffered() > 4 + host::xpc::MAX_FRAME + piece.size()) __builtin_trap();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  // The first byte says how many of the following bytes give the cut; the rest is the stream.
  const std::size_t cut_length = std::min<std::size_t>(static_cast<std::uint8_t>(bytes[0]) % 16, bytes.size() - 1);
  const std::string_view cuts = bytes.substr(1, cut_length);
  const std::string_view stream = bytes.substr(1 + cut_length);

  const Outcome whole = read_in_pieces(stream, {});
  const Outcome pieces = read_in_pieces(stream, cuts);
  if (whole.malformed != pieces.malformed || whole.frames.size() != pieces.frames.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    if (!same(whole.frames[i], pieces.frames[i])) __builtin_trap();
    const std::string again = host::xpc::encode_frame(whole.frames[i]);
    auto decoded = host::xpc::decode_frame(std::string_view(again).substr(4));
    if (!decoded || !same(*decoded, whole.frames[i])) __builtin_trap();
  }
  return 0;
}
