// Reading a file that someone else may control: from its start in pieces of 64 KiB by position
// (never the whole file at once), stopping past a byte cap (the file may grow after it was judged)
// or past a deadline.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace host {

struct ReadStop {
  enum Kind { TooLarge, TooLong, Failed } kind;
  int error = 0;  // errno when Failed
};

// Hands each piece to `consume`; succeeds at the end of the file.
template <typename Consume>
std::expected<void, ReadStop> read_pieces(int fd, std::uint64_t cap, std::chrono::steady_clock::time_point deadline,
                                          Consume consume) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(ReadStop{ReadStop::TooLong});
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadStop{ReadStop::Failed, errno});
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (total > cap) return std::unexpected(ReadStop{ReadStop::TooLarge});
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace host
