// A program made ready to run as exactly what its signature vouches for: its bytes and its signature's
// are copied out of the folder they lie in (which someone else may be able to change) into memory files
// sealed against every change, and judged there. What is then started from the sealed copy is what was
// judged, whatever happens to the folder afterwards. The started program finds its signature in the
// sealed copy handed to it, never in a file.
#include "host/codesign/codesign.hpp"

#include "host/beneath.hpp"
#include "host/bounded_read.hpp"
#include "host/codesign/internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace host::codesign {

using namespace detail;

namespace {

// How long sealing a program may take: its bytes are copied once and digested once.
constexpr auto seal_time = std::chrono::seconds(30);

constexpr int ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A new memory file; `exec` asks for one the kernel lets run (the default before kernels that know
// the flag).
UniqueFd memory_file(const std::string& name, bool exec) {
  const unsigned base = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  UniqueFd fd(::memfd_create(name.c_str(), base | (exec ? MFD_EXEC : MFD_NOEXEC_SEAL)));
  if (!fd && errno == EINVAL) fd.reset(::memfd_create(name.c_str(), base));
  return fd;
}

// Copies the regular file `relative` beneath `folder` (reached through no link and without leaving
// the folder) into a sealed memory file, in pieces, at most `cap` bytes.
std::expected<UniqueFd, std::string> sealed_copy(int folder, const std::string& relative, std::uint64_t cap,
                                                 bool exec, Clock::time_point deadline) {
  UniqueFd from = open_beneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!from) {
    if (errno == ENOENT) return std::unexpected(relative + " is missing");
    return std::unexpected("cannot read " + relative + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(relative + " is not a regular file");
  UniqueFd memory = memory_file(std::filesystem::path(relative).filename().string(), exec);
  if (!memory) return std::unexpected(std::string("cannot make a memory file: ") + std::strerror(errno));
  int failure = 0;
  auto copied = host::read_pieces(from.get(), cap, deadline, [&](std::string_view piece) {
    while (!piece.empty() && failure == 0) {
      const ssize_t n = ::write(memory.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failure = n < 0 ? errno : EIO;
      else piece.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  if (!copied) {
    switch (copied.error().kind) {
      case ReadStop::TooLarge: return std::unexpected(relative + " is too large");
      case ReadStop::TooLong: return std::unexpected("the check took too long");
      case ReadStop::Failed: failure = copied.error().error; break;
    }
  }
  if (failure != 0) return std::unexpected("cannot copy " + relative + ": " + std::strerror(failure));
  if (::fcntl(memory.get(), F_ADD_SEALS, ALL_SEALS) != 0)
    return std::unexpected(std::string("cannot seal the copy of ") + relative + ": " + std::strerror(errno));
  return memory;
}

// The program held by `code` judged against the signature held by `signature`.
std::expected<JudgedCode, std::string> judge_sealed(int code, int signature, Clock::time_point deadline) {
  auto bytes = read_small(signature, deadline);
  if (!bytes) return std::unexpected("the signature is unreadable: " + bytes.error());
  auto checked = verify_data(*bytes);
  if (!checked) return std::unexpected(checked.error());
  auto content = parse_signature_content(checked->content);
  if (!content) return std::unexpected(content.error());
  auto digest = digest_fd(code, deadline);
  if (!digest) return std::unexpected("the program: " + digest.error());
  if (*digest != content->program_sha256) return std::unexpected("a sealed resource is missing or invalid");
  JudgedCode judged;
  judged.info.identifier = content->identifier;
  judged.info.team_identifier = checked->team_identifier();
  judged.info.anchored = checked->anchored;
  judged.content = std::move(*content);
  return judged;
}

// A name relative to its folder that stays inside it: no absolute path, no empty, "." or ".." name.
bool inside(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

bool sealed_memory_file(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & ALL_SEALS) == ALL_SEALS;
}

std::expected<SealedProgram, std::string> seal_program(int contents, std::string_view program) {
  const auto deadline = Clock::now() + seal_time;
  if (!inside(program)) return std::unexpected(std::string(program) + " is not inside the bundle");
  const std::string name = std::filesystem::path(program).filename().string();
  auto code = sealed_copy(contents, std::string(program), max_code_size, true, deadline);
  if (!code) return std::unexpected(code.error());
  auto signature = sealed_copy(contents, "_CodeSignature/" + name + ".p7s", max_small_file_size, false, deadline);
  if (!signature) {
    if (signature.error().ends_with(" is missing")) return std::unexpected("code object is not signed at all");
    return std::unexpected(signature.error());
  }
  auto judged = judge_sealed(code->get(), signature->get(), deadline);
  if (!judged) return std::unexpected(judged.error());
  return SealedProgram{std::move(*code), std::move(*signature), std::move(judged->info), std::move(judged->content)};
}

namespace detail {

std::optional<std::expected<SigningInformation, std::string>> handed_signing_information() {
  // Taken once, and out of the environment, so no tool this program starts inherits it.
  static const std::optional<int> handed = []() -> std::optional<int> {
    const char* text = std::getenv(SIGNATURE_DESCRIPTOR_VARIABLE);
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    ::unsetenv(SIGNATURE_DESCRIPTOR_VARIABLE);
    if (end == text || *end != '\0' || fd < 3 || fd > 65535) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }();
  if (!handed) return std::nullopt;
  // Handed over, the signature is the only one that counts: a descriptor that is no sealed memory
  // file is refused, never exchanged for a file beside the program.
  if (*handed < 0 || !sealed_memory_file(*handed)) return std::unexpected("the handed signature is not sealed");
  auto program = open_regular(AT_FDCWD, "/proc/self/exe", max_code_size, true);
  if (!program) return std::unexpected(program.error());
  auto judged = judge_sealed(program->fd.get(), *handed, Clock::now() + seal_time);
  if (!judged) return std::unexpected(judged.error());
  return judged->info;
}

}  // namespace detail

}  // namespace host::codesign
