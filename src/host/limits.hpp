// The bounds every download and every expansion of outside bytes keeps, and the modes files made from
// outside bytes may carry. Shared by the update framework, the package reader and the stand-in tools,
// so one archive is judged the same way wherever it is opened.
#pragma once

#include <cstdint>

namespace host {

// No download (an installer, an update archive) and no package is larger than this (512 MiB).
inline constexpr std::uint64_t DOWNLOAD_SIZE_LIMIT = 536'870'912;

// What one archive (an installer's payload, an image, an update) may expand to: one and a half times
// the largest download, and no more entries than a real installer ever holds. Compression makes a
// small file stand for far more; past these the expansion stops with an error.
inline constexpr std::uint64_t EXPANSION_BYTE_LIMIT = DOWNLOAD_SIZE_LIMIT / 2 * 3;
inline constexpr std::uint64_t EXPANSION_ENTRY_LIMIT = 100'000;

// The running total of one expansion: each answer is false once a bound is passed.
class ExpansionBudget {
 public:
  // One more entry.
  bool admit_entry() { return ++entries_ <= EXPANSION_ENTRY_LIMIT; }
  // Whether `size` more bytes still fit (an entry's announced size, judged before any is read).
  bool could_hold(std::uint64_t size) const { return size <= EXPANSION_BYTE_LIMIT - bytes_; }
  // `size` more bytes, as they are read or written.
  bool admit_bytes(std::uint64_t size) {
    if (!could_hold(size)) return false;
    bytes_ += size;
    return true;
  }

 private:
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// The error of a passed bound, for the messages of the tools that expand.
inline constexpr const char* EXPANSION_TOO_LARGE =
    "the archive expands to more than 768 MiB or more than 100000 entries";

// The permission bits a file made from outside bytes keeps: the owner's, read and execute for the
// others; never setuid, setgid or sticky, never writable by the group or the world.
constexpr unsigned safe_mode(unsigned mode) { return mode & 0755u; }

}  // namespace host
