// The wire format of XPC on the host: a frame is its 4-byte length, then its kind, its message
// number and one typed value or a dictionary of them; the frame reader gathers a stream into whole
// frames.
#include "host/xpc/xpc.hpp"

#include "host/system.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace host::xpc {
namespace {

// Upper bound on the entry count a received dictionary may declare; decode_frame rejects a larger
// count before reading any entry.
constexpr int MAX_ENTRIES = 4096;

// Writes v as four bytes, most significant first: 258 becomes 00 00 01 02, the order Cursor::u32
// reads back.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads values off the front of bytes, and each read either consumes exactly its bytes and returns
// true, or returns false. A failed take leaves bytes untouched, but a failed text may already have
// consumed its length prefix, so callers abandon the cursor after any false.
struct Cursor {
  std::string_view bytes;
  bool take(std::size_t n, std::string_view& out) {
    if (bytes.size() < n) return false;
    out = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view b;
    if (!take(1, b)) return false;
    v = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::string_view b;
    if (!take(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  // A C string of the wire: length-prefixed, no NUL inside.
  bool text(std::string& out) {
    std::uint32_t n = 0;
    std::string_view b;
    if (!u32(n) || !take(n, b) || b.find('\0') != std::string_view::npos) return false;
    out.assign(b);
    return true;
  }
};

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Each value is a one-byte tag followed by its payload: one byte 0 or 1 for 'b', eight big-endian
// bytes for 'i', a length-prefixed string for 's'.
void put_value(std::string& out, const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) {
    out.push_back('b');
    out.push_back(*b ? 1 : 0);
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    out.push_back('i');
    // The signed value travels as its two's-complement bits, so -1 is sent as eight 0xff bytes and
    // read_value's cast restores it.
    put_u64(out, static_cast<std::uint64_t>(*i));
  } else {
    out.push_back('s');
    put_text(out, std::get<std::string>(v));
  }
}

// Parses the payload that follows tag; an unknown tag, a short payload or a bool byte other than 0
// or 1 makes it fail.
bool read_value(Cursor& c, std::uint8_t tag, Value& v) {
  switch (tag) {
    case 'b': {
      std::uint8_t b = 0;
      if (!c.u8(b) || b > 1) return false;
      v = b == 1;
      return true;
    }
    case 'i': {
      std::uint64_t i = 0;
      if (!c.u64(i)) return false;
      v = static_cast<std::int64_t>(i);
      return true;
    }
    case 's': {
      std::string s;
      if (!c.text(s)) return false;
      v = std::move(s);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Returns null when key is missing or holds a non-string value; the pointer refers into d and
// lives only as long as that entry.
const std::string* get_string(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// A missing key and a value of another type both read as false, indistinguishable from an explicit
// false.
bool get_bool(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

// The length prefix counts only the body: kind 0, number 1 and the bool true give an 11-byte body
// (1 + 8 + 1 + 1), so 15 bytes in all, beginning 00 00 00 0b.
std::string encode_frame(const Frame& frame) {
  std::string body;
  body.push_back(static_cast<char>(frame.kind));
  put_u64(body, frame.number);
  if (const Dictionary* d = std::get_if<Dictionary>(&frame.object)) {
    body.push_back('d');
    put_u32(body, static_cast<std::uint32_t>(d->size()));
    for (const auto& [key, value] : *d) {
      put_text(body, key);
      put_value(body, value);
    }
  } else if (const bool* b = std::get_if<bool>(&frame.object)) {
    put_value(body, Value(*b));
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&frame.object)) {
    put_value(body, Value(*i));
  } else {
    put_value(body, Value(std::get<std::string>(frame.object)));
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// Takes one body without its length prefix, as FrameReader::next slices it, and checks it in wire
// order: kind, number, tag, payload, then nothing left over.
std::expected<Frame, std::string> decode_frame(std::string_view body) {
  Cursor c{body};
  Frame frame;
  std::uint8_t kind = 0;
  if (!c.u8(kind) || kind > 3) return std::unexpected("bad frame kind");
  frame.kind = static_cast<FrameKind>(kind);
  if (!c.u64(frame.number)) return std::unexpected("truncated frame");
  std::uint8_t tag = 0;
  if (!c.u8(tag)) return std::unexpected("truncated frame");
  if (tag == 'd') {
    std::uint32_t count = 0;
    if (!c.u32(count) || count > MAX_ENTRIES) return std::unexpected("bad dictionary size");
    Dictionary d;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key;
      std::uint8_t value_tag = 0;
      Value value;
      if (!c.text(key) || !c.u8(value_tag) || !read_value(c, value_tag, value))
        return std::unexpected("bad dictionary entry");
      // A repeated key fails the whole frame rather than letting one copy win.
      if (!d.emplace(std::move(key), std::move(value)).second) return std::unexpected("duplicate key");
    }
    frame.object = std::move(d);
  } else {
    Value value;
    if (!read_value(c, tag, value)) return std::unexpected("bad value");
    std::visit([&](auto&& v) { frame.object = v; }, value);
  }
  if (!c.bytes.empty()) return std::unexpected("trailing bytes in frame");
  return frame;
}

void FrameReader::append(std::string_view bytes) {
  buffer_.append(bytes);
  // Once the length is known, the frame's room is taken once: a frame of a slow sender holds its own
  // size, not twice that from growing step by step.
  if (buffer_.size() >= 4 && buffer_.capacity() < 4 + MAX_FRAME) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[static_cast<std::size_t>(i)]);
    // A length above MAX_FRAME reserves nothing and is left for next to report; once capacity
    // reaches 4 + MAX_FRAME the peek is skipped.
    if (length <= MAX_FRAME) buffer_.reserve(4 + std::size_t{length});
  }
}

// Returns an empty optional until 4 + length bytes are buffered: with length 10, the frame is
// decoded only once 14 bytes are present.
std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  if (buffer_.size() < 4) return std::optional<Frame>();
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[static_cast<std::size_t>(i)]);
  // The oversize frame stays in the buffer, so every later call fails the same way.
  if (length > MAX_FRAME) return std::unexpected("frame too large");
  if (buffer_.size() < 4 + std::size_t{length}) return std::optional<Frame>();
  auto frame = decode_frame(std::string_view(buffer_).substr(4, length));
  // The frame's bytes are removed before its decode result is checked, so a malformed frame is
  // consumed and the next call starts at the following frame.
  buffer_.erase(0, 4 + std::size_t{length});
  if (!frame) return std::unexpected(frame.error());
  return std::expected<std::optional<Frame>, std::string>(std::in_place, std::in_place, std::move(*frame));
}

// Client and listener both derive their socket from this, so they meet at the same path.
fs::path mach_service_path(std::string_view service) {
  return system_path("/private/var/run/xpc/" + std::string(service));
}

}  // namespace host::xpc
