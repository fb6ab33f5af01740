// What the signature-file reader and the judgement of a running process share: bounded reads of files
// someone else controls, and a program's code judged against its signature.
#pragma once

#include "host/codesign/codesign.hpp"
#include "host/unique_fd.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::codesign::detail {

// Calls `visit` with each line of `text` (without its newline) while it returns true.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!visit(text.substr(0, end))) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

using Clock = std::chrono::steady_clock;

// Limits on what a check reads, so that no file an attacker chooses can hold the reader or its memory:
// programs and the code they load are far below these sizes; signatures and the anchor list are small.
constexpr std::uint64_t max_code_size = 256ull << 20;
constexpr std::uint64_t max_small_file_size = 1ull << 20;
constexpr std::uint64_t max_maps_size = 16ull << 20;

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a regular file of at most `cap` bytes for reading. O_NONBLOCK keeps a FIFO or a device from
// holding the open; a final symbolic link is refused unless `follow` (the kernel's own links under
// /proc, which name a file already open or mapped by a process).
std::expected<OpenedFile, std::string> open_regular(int dir, const std::string& path, std::uint64_t cap,
                                                    bool follow = false);

std::expected<std::string, std::string> read_small(int fd, Clock::time_point deadline,
                                                   std::uint64_t cap = max_small_file_size);

// The SHA-256 of an open file's content, streamed.
std::expected<std::string, std::string> digest_fd(int fd, Clock::time_point deadline);

// The folder a signature's nested code is named from: the bundle's "Contents" folder, or the folder of
// a program outside a bundle.
std::filesystem::path code_root(const std::filesystem::path& executable);

// A signature file read and checked: intact, and the content it signs.
struct ReadSignature {
  SignedContent checked;
  SignatureContent content;
};
// Reads the signature file `name` in the folder `dir` (no link followed to it).
std::expected<ReadSignature, std::string> read_signature(int dir, const std::string& name, Clock::time_point deadline);

// The "sealed=" and "sealed-link=" lines of the code beside `executable` (see codesign.hpp).
std::expected<std::string, std::string> seal_code(const std::filesystem::path& executable, Clock::time_point deadline);

// A program's code as judged: its signature checked against the content of an open descriptor.
struct JudgedCode {
  SigningInformation info;
  SignatureContent content;
};

// Checks the signature found for `location` against the content of `program` (a descriptor of the
// file itself, so what is judged is what runs, whatever the path names by now).
std::expected<JudgedCode, std::string> judge_program(int program, const std::filesystem::path& location,
                                                     Clock::time_point deadline);

// When a verified start handed this process its signature (see seal_program): that signature judged
// against the program this process runs. Nothing when this process was not started that way.
std::optional<std::expected<SigningInformation, std::string>> handed_signing_information();

}  // namespace host::codesign::detail
