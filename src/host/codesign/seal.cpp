// The seal of the code beside a program: the files and links its signature vouches for, walked through
// descriptors and never through a link, once when the program is signed (the "sealed=" and
// "sealed-link=" lines) and again, file by file, before a bundle is trusted as a whole.
#include "host/codesign/codesign.hpp"

#include "host/beneath.hpp"
#include "host/codesign/internal.hpp"
#include "host/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace host::codesign {

using namespace detail;

namespace {

// How long the check of a whole bundle may take: every byte of it is digested.
constexpr auto bundle_check_time = std::chrono::minutes(5);

// The folder at the top of a bundle's Contents that holds the signatures: they cannot seal themselves,
// so it is never sealed, and holds nothing but signature files.
const std::string SIGNATURES = "_CodeSignature";

// What a walk makes of the entries it meets, each named by its path below the walk's start.
struct Visitor {
  // A folder (open, to be looked at): whether to walk into it.
  std::function<std::expected<bool, std::string>(const std::string& path, int folder)> folder;
  std::function<std::expected<void, std::string>(const std::string& path, int file)> file;
  std::function<std::expected<void, std::string>(const std::string& path, const std::string& target)> link;
};

// Walks the entries below the open folder `dir` depth first, in name order, naming each `prefix` and
// its path below `dir`. Anything but a file, a folder or a link is refused, and so is a path of
// PATH_MAX bytes or more: nothing could name it to run or read it, and the bound keeps the walk's
// depth (one descriptor and one frame a folder) small.
std::expected<void, std::string> walk(int dir, const std::string& prefix, const Visitor& visit,
                                      Clock::time_point deadline) {
  auto names = host::entry_names(dir);
  if (!names) return std::unexpected("cannot list " + prefix + ": " + std::strerror(names.error()));
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (Clock::now() > deadline) return std::unexpected("the check took too long");
    const std::string path = prefix + name;
    if (path.size() >= PATH_MAX) return std::unexpected("a path in the bundle is too long");
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected("cannot read " + path);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) return std::unexpected("cannot read " + path);
      auto enter = visit.folder(path, folder.get());
      if (!enter) return std::unexpected(enter.error());
      if (!*enter) continue;
      if (auto done = walk(folder.get(), path + "/", visit, deadline); !done) return done;
    } else if (S_ISREG(st.st_mode)) {
      auto file = open_regular(dir, name, max_code_size);
      if (!file) return std::unexpected(file.error());
      if (auto done = visit.file(path, file->fd.get()); !done) return done;
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(dir, name.c_str(), target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) == sizeof target)
        return std::unexpected("cannot read " + path);
      if (auto done = visit.link(path, std::string(target, static_cast<std::size_t>(length))); !done) return done;
    } else {
      return std::unexpected(path + " is neither a file, a folder nor a link");
    }
  }
  return {};
}

// What a signature in a bundle's "_CodeSignature" folder claims: the program it is named after (the
// file name, "<name>.p7s") and the digest of the bytes it signs.
struct Claim {
  std::string signature;  // its path below Contents, for the refusal
  std::string program;
  std::string digest;
};

// The "_CodeSignature" folder of a bundle holds signature files only (no folder, no link, nothing that
// could stand in for code), each intact and made by a certificate of `team` that chains to a trusted
// anchor: a bundle carries its own team's signatures and no one else's. `own` (the program's, already
// read) is not read again; a signature named after no program in `names` is refused unread, so the
// work stays within what the seal names. Returns what the others claim, for the caller to hold
// against the sealed programs once their bytes are checked.
std::expected<std::vector<Claim>, std::string> read_signatures(int folder, const std::string& own,
                                                               const std::string& team,
                                                               const std::set<std::string, std::less<>>& names,
                                                               Clock::time_point deadline) {
  auto entries = host::entry_names(folder);
  if (!entries) return std::unexpected("cannot list " + SIGNATURES);
  std::sort(entries->begin(), entries->end());
  std::vector<Claim> claims;
  for (const auto& name : *entries) {
    const std::string path = SIGNATURES + "/" + name;
    struct stat st {};
    if (!name.ends_with(".p7s") || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      return std::unexpected(path + " is not a signature");
    if (name == own) continue;
    std::string program = name.substr(0, name.size() - 4);
    if (!names.contains(program)) return std::unexpected(path + " signs no program the bundle seals");
    auto signature = read_signature(folder, name, deadline);
    if (!signature) return std::unexpected(path + ": " + signature.error());
    if (!signature->checked.anchored || team.empty() || signature->checked.team_identifier() != team)
      return std::unexpected(path + " is not signed by the bundle's team");
    claims.push_back({path, std::move(program), std::move(signature->content.program_sha256)});
  }
  return claims;
}

// Whether some path of `seal` lies beneath the folder `path`.
bool leads_into(const std::map<std::string, std::string, std::less<>>& seal, const std::string& path) {
  const std::string below = path + "/";
  auto next = seal.lower_bound(below);
  return next != seal.end() && next->first.starts_with(below);
}

std::unexpected<std::string> not_as_sealed(const std::string& path) {
  return std::unexpected(path + ": a sealed resource is missing or invalid");
}

}  // namespace

namespace detail {

std::expected<std::string, std::string> seal_code(const fs::path& executable, Clock::time_point deadline) {
  const fs::path root = code_root(executable);
  const bool bundle = root.filename() == "Contents";
  const std::string program = executable.lexically_relative(root).string();
  std::string lines;
  auto line = [&](std::string_view key, const std::string& digest, const std::string& path)
      -> std::expected<void, std::string> {
    if (path.find('\n') != std::string::npos) return std::unexpected("cannot seal " + path);
    lines.append(key).append("=").append(digest).append(" ").append(path).append("\n");
    return {};
  };
  Visitor visit;
  visit.folder = [&](const std::string& path, int) -> std::expected<bool, std::string> {
    return !(bundle && path == SIGNATURES);
  };
  visit.file = [&](const std::string& path, int file) -> std::expected<void, std::string> {
    if (path == program) return {};  // "sha256=" covers it
    auto digest = digest_fd(file, deadline);
    if (!digest) return std::unexpected(path + ": " + digest.error());
    return line("sealed", *digest, path);
  };
  visit.link = [&](const std::string& path, const std::string& target) {
    return line("sealed-link", sha256_hex(target), path);
  };

  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected("cannot read " + root.string() + ": " + std::strerror(errno));
  std::expected<void, std::string> walked;
  if (bundle) {
    walked = walk(top.get(), "", visit, deadline);
  } else {
    // Beside a program outside a bundle, only its "Frameworks" folder is its code.
    UniqueFd frameworks(::openat(top.get(), "Frameworks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!frameworks) return lines;
    walked = walk(frameworks.get(), "Frameworks/", visit, deadline);
  }
  if (!walked) return std::unexpected(walked.error());
  return lines;
}

}  // namespace detail

std::expected<SigningInformation, std::string> verify_bundle(int bundle, std::string_view program,
                                                             std::string_view info_plist) {
  const auto deadline = Clock::now() + bundle_check_time;
  constexpr std::string_view CONTENTS = "Contents/";
  if (!program.starts_with(CONTENTS)) return std::unexpected("the program is not in the bundle's Contents");
  const std::string in_contents(program.substr(CONTENTS.size()));

  auto top = host::entry_names(bundle);
  if (!top || *top != std::vector<std::string>{"Contents"})
    return std::unexpected("the bundle holds something beside its Contents");
  UniqueFd contents = open_beneath(bundle, "Contents", O_RDONLY | O_DIRECTORY);
  if (!contents) return std::unexpected("the bundle's Contents cannot be read");
  UniqueFd signatures = open_beneath(contents.get(), SIGNATURES, O_RDONLY | O_DIRECTORY);
  if (!signatures) return std::unexpected("code object is not signed at all");
  const std::string program_name = fs::path(in_contents).filename().string();
  auto signature = read_signature(signatures.get(), program_name + ".p7s", deadline);
  if (!signature) return std::unexpected(signature.error());
  const SignatureContent& content = signature->content;
  const std::string team = signature->checked.team_identifier();

  // Info.plist is bound by its digest: the bytes the caller holds are the bytes sealed, and the walk
  // below finds the same on disk.
  auto plist = content.sealed.find("Info.plist");
  if (plist == content.sealed.end() || plist->second != sha256_hex(info_plist))
    return not_as_sealed("Info.plist");

  // The programs a signature may be named after: the program itself and every sealed file, by file
  // name. Which of them are programs, and what their bytes are, the walk finds.
  std::set<std::string, std::less<>> program_names{program_name};
  for (const auto& [path, digest] : content.sealed) program_names.insert(fs::path(path).filename().string());
  // Each program met (a file its owner may execute, its bytes as sealed): its file name and digest.
  std::set<std::pair<std::string, std::string>> programs;
  std::vector<Claim> claims;

  bool program_found = false;
  std::size_t files_found = 0, links_found = 0;
  Visitor visit;
  visit.folder = [&](const std::string& path, int folder) -> std::expected<bool, std::string> {
    if (path == SIGNATURES) {
      auto read = read_signatures(folder, program_name + ".p7s", team, program_names, deadline);
      if (!read) return std::unexpected(read.error());
      claims = std::move(*read);
      return false;
    }
    if (leads_into(content.sealed, path) || leads_into(content.sealed_links, path) ||
        in_contents.starts_with(path + "/"))
      return true;
    // A folder leading to nothing sealed must be empty; walking no further keeps the work to what the
    // signature names.
    auto names = host::entry_names(folder);
    if (!names || !names->empty()) return std::unexpected(path + " holds what the signature does not seal");
    return false;
  };
  visit.file = [&](const std::string& path, int file) -> std::expected<void, std::string> {
    const bool is_program = path == in_contents;
    const auto sealed = content.sealed.find(path);
    if (!is_program && sealed == content.sealed.end())
      return std::unexpected(path + " is not sealed by the signature");
    auto digest = digest_fd(file, deadline);
    if (!digest) return std::unexpected(path + ": " + digest.error());
    if (is_program) {
      if (*digest != content.program_sha256) return not_as_sealed(path);
      program_found = true;
    }
    if (sealed != content.sealed.end()) {
      if (*digest != sealed->second) return not_as_sealed(path);
      ++files_found;
    }
    struct stat st {};
    if (::fstat(file, &st) != 0) return std::unexpected("cannot read " + path);
    if (st.st_mode & S_IXUSR) programs.emplace(fs::path(path).filename().string(), *digest);
    return {};
  };
  visit.link = [&](const std::string& path, const std::string& target) -> std::expected<void, std::string> {
    const auto sealed = content.sealed_links.find(path);
    if (sealed == content.sealed_links.end()) return std::unexpected(path + " is not sealed by the signature");
    if (sha256_hex(target) != sealed->second) return not_as_sealed(path);
    ++links_found;
    return {};
  };
  if (auto walked = walk(contents.get(), "", visit, deadline); !walked) return std::unexpected(walked.error());
  // Each path is met once: a count short of the seal's means a sealed file or link is missing.
  if (!program_found || files_found != content.sealed.size() || links_found != content.sealed_links.size())
    return std::unexpected(std::string("a sealed resource is missing or invalid"));
  // Every other signature signs the very bytes of a sealed program of its name: one made for other
  // bytes, or for a file nothing runs, vouches for nothing here.
  for (const auto& claim : claims) {
    if (!programs.contains({claim.program, claim.digest}))
      return std::unexpected(claim.signature + " signs no program the bundle seals");
  }

  SigningInformation info;
  info.identifier = content.identifier;
  info.team_identifier = team;
  info.anchored = signature->checked.anchored;
  return info;
}

}  // namespace host::codesign
