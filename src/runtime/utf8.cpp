#include "runtime/utf8.hpp"

namespace runtime {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The well-formed sequence at the start of `bytes`: its length and whether it is complete. When it
// is not, `length` is the maximal subpart (at least 1 byte), which is replaced as one.
struct Sequence {
  std::size_t length = 0;
  bool complete = false;
};

Sequence next_sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};  // never a lead byte
  }
  std::size_t taken = 1;
  for (; taken < length && taken < bytes.size(); ++taken) {
    const unsigned char c = byte(taken);
    const unsigned char min = taken == 1 ? lo : 0x80, max = taken == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  return {taken, taken == length};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence s = next_sequence(bytes);
    if (s.complete) {
      out.append(bytes.substr(0, s.length));
    } else {
      out += REPLACEMENT;
    }
    bytes.remove_prefix(s.length);
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence s = next_sequence(bytes);
    if (!s.complete) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

}  // namespace runtime
