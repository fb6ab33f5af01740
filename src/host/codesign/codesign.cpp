#include "host/codesign/codesign.hpp"

#include "host/bounded_read.hpp"
#include "host/system.hpp"
#include "host/unique_fd.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace host::codesign {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// Calls `visit` with each line of `text` (without its newline) while it returns true.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!visit(text.substr(0, end))) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Limits on what a check reads, so that no file an attacker chooses can hold the reader or its memory:
// programs and the code they load are far below these sizes; signatures and the anchor list are small.
constexpr std::uint64_t max_code_size = 256ull << 20;
constexpr std::uint64_t max_small_file_size = 1ull << 20;
constexpr std::uint64_t max_maps_size = 16ull << 20;
// How long a check of a file on its own (not of a running process) may take.
constexpr auto file_check_time = std::chrono::seconds(30);

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a regular file of at most `cap` bytes for reading. O_NONBLOCK keeps a FIFO or a device from
// holding the open; a final symbolic link is refused unless `follow` (the kernel's own links under
// /proc, which name a file already open or mapped by a process).
std::expected<OpenedFile, std::string> open_regular(int dir, const std::string& path, std::uint64_t cap,
                                                    bool follow = false) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  OpenedFile file{UniqueFd(::openat(dir, path.c_str(), flags)), {}};
  if (!file.fd) {
    const int error = errno;
    std::string text = "cannot read " + path + ": " + std::strerror(error);
    errno = error;  // callers tell a missing file from another failure
    return std::unexpected(std::move(text));
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected("cannot read " + path);
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(path + " is not a regular file");
  if (static_cast<std::uint64_t>(file.status.st_size) > cap) return std::unexpected(path + " is too large");
  return file;
}

// Reads an open file in pieces, handing each to `consume`, within `cap` bytes and the deadline.
template <typename Consume>
std::expected<void, std::string> read_pieces(int fd, std::uint64_t cap, Clock::time_point deadline, Consume consume) {
  auto done = host::read_pieces(fd, cap, deadline, consume);
  if (done) return {};
  switch (done.error().kind) {
    case host::ReadStop::TooLong: return std::unexpected("the check took too long");
    case host::ReadStop::TooLarge: return std::unexpected("the file is too large");
    case host::ReadStop::Failed: break;
  }
  return std::unexpected(std::string("cannot read: ") + std::strerror(done.error().error));
}

std::expected<std::string, std::string> read_small(int fd, Clock::time_point deadline,
                                                   std::uint64_t cap = max_small_file_size) {
  std::string bytes;
  auto done = read_pieces(fd, cap, deadline, [&](std::string_view piece) { bytes.append(piece); });
  if (!done) return std::unexpected(done.error());
  return bytes;
}

// The SHA-256 of an open file's content, streamed.
std::expected<std::string, std::string> digest_fd(int fd, Clock::time_point deadline) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("no SHA-256");
  auto done = read_pieces(fd, max_code_size, deadline,
                          [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  if (!done) return std::unexpected(done.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::expected<std::string, std::string> read_file(const fs::path& path,
                                                  Clock::time_point deadline = Clock::now() + file_check_time) {
  auto file = open_regular(AT_FDCWD, path.string(), max_small_file_size);
  if (!file) return std::unexpected(file.error());
  return read_small(file->fd.get(), deadline);
}

BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string name_entry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

Certificate describe(X509* cert) {
  Certificate out;
  X509_NAME* subject = X509_get_subject_name(cert);
  out.common_name = name_entry(subject, NID_commonName);
  out.organizational_unit = name_entry(subject, NID_organizationalUnitName);
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  out.not_after.assign(data, static_cast<std::size_t>(size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  X509_digest(cert, EVP_sha256(), digest, &digest_size);
  static const char* hex = "0123456789ABCDEF";
  for (unsigned i = 0; i < digest_size; ++i) {
    if (i) out.sha256_fingerprint.push_back(' ');
    out.sha256_fingerprint.push_back(hex[digest[i] >> 4]);
    out.sha256_fingerprint.push_back(hex[digest[i] & 15]);
  }
  return out;
}

StorePtr anchor_store() {
  StorePtr store(X509_STORE_new());
  auto pem = read_file(anchors_file());
  if (!pem) return store;
  BioPtr bio = memory_bio(*pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  return store;
}

}  // namespace

fs::path anchors_file() { return system_path("/System/Library/Keychains/anchors.pem"); }

std::string SignedContent::team_identifier() const {
  return chain.empty() ? std::string() : chain.front().organizational_unit;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::expected<std::string, std::string> sign_data(std::string_view content, const fs::path& certificate,
                                                  const fs::path& key) {
  auto cert_pem = read_file(certificate);
  auto key_pem = read_file(key);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  BioPtr cert_bio = memory_bio(*cert_pem);
  BioPtr key_bio = memory_bio(*key_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !pkey) return std::unexpected("the signing certificate or key is unreadable");
  BioPtr data = memory_bio(content);
  CmsPtr cms(CMS_sign(cert.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return std::unexpected("signing failed");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return std::unexpected("signing failed");
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::expected<SignedContent, std::string> verify_data(std::string_view signature) {
  BioPtr in = memory_bio(signature);
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) return std::unexpected("no signature");
  StorePtr store = anchor_store();
  BioPtr out(BIO_new(BIO_s_mem()));
  // Integrity first; the chain is judged separately so an untrusted but intact signature can still be
  // described.
  if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return std::unexpected("the signature is invalid");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(CMS_get0_signers(cms.get()),
                                                                     [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!signers || sk_X509_num(signers.get()) != 1) return std::unexpected("the signature has no single signer");
  X509* leaf = sk_X509_value(signers.get(), 0);

  SignedContent result;
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  result.content.assign(bytes, static_cast<std::size_t>(size));

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* extra = CMS_get1_certs(cms.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> extra_owner(extra, free_x509_stack);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, extra);
  result.anchored = X509_verify_cert(ctx.get()) == 1;
  if (result.anchored) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) result.chain.push_back(describe(sk_X509_value(chain, i)));
  } else {
    result.chain.push_back(describe(leaf));
  }
  return result;
}

std::expected<SignatureContent, std::string> parse_signature_content(std::string_view text) {
  SignatureContent content;
  bool malformed = false;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    // The first of a repeated key counts, as it always has; keys this reader does not know are
    // left for newer readers.
    if (key == "identifier" && content.identifier.empty()) {
      content.identifier = value;
    } else if (key == "sha256" && content.program_sha256.empty()) {
      content.program_sha256 = value;
    } else if (key == "sealed") {
      const std::size_t blank = value.find(' ');
      malformed = blank == std::string_view::npos || blank == 0 || blank + 1 == value.size();
      if (!malformed) content.sealed.emplace(std::string(value.substr(blank + 1)), std::string(value.substr(0, blank)));
    }
    return !malformed;
  });
  if (malformed) return std::unexpected("the signature's sealed code is malformed");
  if (content.program_sha256.empty()) return std::unexpected("the signature seals no program");
  return content;
}

fs::path signature_path(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (dir.filename() == "Contents") return dir / "_CodeSignature" / (executable.filename().string() + ".p7s");
  }
  return executable.parent_path() / "_CodeSignature" / (executable.filename().string() + ".p7s");
}

namespace {

// The folder a signature's nested code is named from: the bundle's "Contents" folder, or the folder of
// a program outside a bundle.
fs::path code_root(const fs::path& executable) { return signature_path(executable).parent_path().parent_path(); }

// Nested code sealed with the program: every regular file under the code root's "Frameworks" folder,
// named relative to the code root. Each is listed in the signed content as
// "sealed=<sha256> <relative path>", so a library the bundle loads at run time is as much part of the
// signature as the program.
std::expected<std::string, std::string> seal_nested_code(const fs::path& executable) {
  std::string lines;
  const fs::path root = code_root(executable);
  const fs::path frameworks = root / "Frameworks";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(frameworks, ec))) return lines;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(frameworks, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot list " + frameworks.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto opened = open_regular(AT_FDCWD, file.string(), max_code_size);
    if (!opened) return std::unexpected(opened.error());
    auto digest = digest_fd(opened->fd.get(), Clock::now() + file_check_time);
    if (!digest) return std::unexpected(file.string() + ": " + digest.error());
    std::string relative = file.lexically_relative(root).string();
    if (relative.find('\n') != std::string::npos) return std::unexpected("cannot seal " + file.string());
    lines += "sealed=" + *digest + " " + relative + "\n";
  }
  return lines;
}

// A program's code as judged: its signature checked against the content of an open descriptor.
struct JudgedCode {
  SigningInformation info;
  SignatureContent content;
};

// Checks the signature found for `location` against the content of `program` (a descriptor of the
// file itself, so what is judged is what runs, whatever the path names by now).
std::expected<JudgedCode, std::string> judge_program(int program, const fs::path& location,
                                                     Clock::time_point deadline) {
  auto signature_file = open_regular(AT_FDCWD, signature_path(location).string(), max_small_file_size);
  if (!signature_file) {
    if (errno == ENOENT) return std::unexpected("code object is not signed at all");
    return std::unexpected("the signature is unreadable: " + signature_file.error());
  }
  auto signature = read_small(signature_file->fd.get(), deadline);
  if (!signature) return std::unexpected("the signature is unreadable: " + signature.error());
  auto checked = verify_data(*signature);
  if (!checked) return std::unexpected(checked.error());
  auto content = parse_signature_content(checked->content);
  if (!content) return std::unexpected(content.error());
  auto digest = digest_fd(program, deadline);
  if (!digest) return std::unexpected(location.string() + ": " + digest.error());
  if (content->program_sha256 != *digest) return std::unexpected("a sealed resource is missing or invalid");
  JudgedCode judged;
  judged.info.identifier = content->identifier;
  judged.info.team_identifier = checked->team_identifier();
  judged.info.anchored = checked->anchored;
  judged.content = std::move(*content);
  return judged;
}

}  // namespace

std::expected<void, std::string> sign_executable(const fs::path& executable, std::string_view identifier,
                                                 const fs::path& certificate, const fs::path& key) {
  auto program = open_regular(AT_FDCWD, executable.string(), max_code_size);
  if (!program) return std::unexpected(program.error());
  auto digest = digest_fd(program->fd.get(), Clock::now() + file_check_time);
  if (!digest) return std::unexpected(digest.error());
  auto nested = seal_nested_code(executable);
  if (!nested) return std::unexpected(nested.error());
  std::string content = "identifier=" + std::string(identifier) + "\nsha256=" + *digest + "\n" + *nested;
  auto signature = sign_data(content, certificate, key);
  if (!signature) return std::unexpected(signature.error());
  fs::path target = signature_path(executable);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(signature->data(), static_cast<std::streamsize>(signature->size()));
  if (!out.flush()) return std::unexpected("cannot write " + target.string());
  return {};
}

std::expected<SigningInformation, std::string> signing_information(const fs::path& executable) {
  const auto deadline = Clock::now() + file_check_time;
  auto program = open_regular(AT_FDCWD, executable.string(), max_code_size);
  if (!program) return std::unexpected(program.error());
  auto judged = judge_program(program->fd.get(), executable, deadline);
  if (!judged) return std::unexpected(judged.error());
  return judged->info;
}

std::expected<SigningInformation, std::string> own_signing_information() {
  // The running program's own file, found where the kernel says it was started from.
  std::error_code ec;
  const fs::path location = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  auto program = open_regular(AT_FDCWD, "/proc/self/exe", max_code_size, true);
  if (!program) return std::unexpected(program.error());
  auto judged = judge_program(program->fd.get(), location, Clock::now() + file_check_time);
  if (!judged) return std::unexpected(judged.error());
  return judged->info;
}

// ---- a running process ----

namespace {

// The value of "<key>:" in a /proc status-like text; empty when absent.
std::string proc_field(std::string_view text, std::string_view key) {
  std::string value;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return true;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    value = line;
    return false;
  });
  return value;
}

std::expected<std::string, std::string> read_proc(int dir, const std::string& name, Clock::time_point deadline,
                                                  std::uint64_t cap = max_small_file_size) {
  // /proc files report no size; the cap applies to what is read.
  auto file = open_regular(dir, name, cap);
  if (!file) return std::unexpected(file.error());
  return read_small(file->fd.get(), deadline, cap);
}

// The process a pidfd refers to, in this process's pid namespace.
std::expected<pid_t, std::string> pidfd_pid(int pidfd, Clock::time_point deadline) {
  auto info = read_proc(AT_FDCWD, "/proc/self/fdinfo/" + std::to_string(pidfd), deadline);
  if (!info) return std::unexpected("not a process descriptor");
  const std::string text = proc_field(*info, "Pid");
  if (text.empty()) return std::unexpected("not a process descriptor");
  long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid == 0) return std::unexpected("the process is in another pid namespace");
  if (pid < 0) return std::unexpected("the process has ended");
  return static_cast<pid_t>(pid);
}

bool pidfd_alive(int pidfd) {
  // A pidfd becomes readable once its process has exited.
  pollfd p{pidfd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// No thread of the process is traced: a tracer of any one thread can write the memory all of them run.
std::expected<void, std::string> not_traced(int proc, Clock::time_point deadline) {
  UniqueFd tasks(::openat(proc, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return std::unexpected("the process has ended");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(tasks.get()), ::closedir);
  if (!dir) return std::unexpected("the process has ended");
  const int dir_fd = tasks.release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    auto status = read_proc(dir_fd, std::string(entry->d_name) + "/status", deadline);
    if (!status) {
      if (::faccessat(dir_fd, entry->d_name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;  // the thread has ended
      return std::unexpected("the process's threads are unreadable");
    }
    if (proc_field(*status, "TracerPid") != "0") return std::unexpected("the process is traced");
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folders the system's shared libraries (and the modules its libraries load) live in.
constexpr std::string_view system_library_folders[] = {"/usr/lib/", "/usr/lib64/", "/lib/", "/lib64/"};

// Whether `path` names, component by component and through no symbolic link, a file in the system's
// library folders that is `mapped`, with every folder on the way and the file itself owned by the
// superuser and writable by no one else: no one but the superuser can have put code there.
bool trusted_system_library(const std::string& path, const struct stat& mapped) {
  if (std::none_of(std::begin(system_library_folders), std::end(system_library_folders),
                   [&](std::string_view folder) { return path.starts_with(folder); }))
    return false;
  auto trusted = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0 || !trusted(st)) return false;
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return false;
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (slash == std::string_view::npos) {
      return next && ::fstat(next.get(), &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && same_file(st, mapped);
    }
    if (next && (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode))) return false;
    current = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

// Whether every page of a file's executable mapping [start, end) that is in memory is the file's own
// page. Code written into the process after it was loaded (through ptrace or /proc/<pid>/mem, before
// the process made itself non-dumpable) lives in private copies of those pages, which
// /proc/<pid>/pagemap shows as anonymous.
std::expected<void, std::string> code_unchanged(int pagemap, std::uint64_t start, std::uint64_t end,
                                                Clock::time_point deadline) {
  constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, file_page = 1ull << 61;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(4096);
  for (std::uint64_t address = start; address < end;) {
    if (Clock::now() > deadline) return std::unexpected("the check took too long");
    const std::uint64_t count = std::min<std::uint64_t>((end - address) / page, entries.size());
    if (count == 0) break;
    ssize_t n = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                        static_cast<off_t>(address / page * sizeof(std::uint64_t)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("the process's memory is unreadable");
    const auto read = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
    for (std::uint64_t i = 0; i < read; ++i)
      if ((entries[i] & (present | swapped)) != 0 && (entries[i] & file_page) == 0)
        return std::unexpected("the process's code has been changed in memory");
    address += read * page;
  }
  return {};
}

// One line of /proc/<pid>/maps: "start-end perms offset dev inode   path".
struct Mapping {
  std::uint64_t start = 0, end = 0;
  bool executable = false;
  std::string path;
};

std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m;
  auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t end = line.find(' ');
    std::string_view value = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return value;
  };
  const std::string range(field());
  std::string_view perms = field();
  const std::size_t dash = range.find('-');
  if (dash == std::string::npos || perms.size() < 4) return std::nullopt;
  char* stop = nullptr;
  m.start = std::strtoull(range.c_str(), &stop, 16);
  if (stop != range.c_str() + dash) return std::nullopt;
  m.end = std::strtoull(range.c_str() + dash + 1, &stop, 16);
  if (*stop != '\0' || m.end < m.start) return std::nullopt;
  m.executable = perms[2] == 'x';
  field();  // offset
  field();  // device
  field();  // inode
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  m.path = std::string(line);
  return m;
}

// Judges every executable mapping of the process: the program itself, nested code its signature seals
// (its content digested through the mapping, so what is judged is what is mapped), or a trusted system
// library.
std::expected<void, std::string> judge_mappings(int proc, const struct stat& program, const fs::path& location,
                                                const JudgedCode& judged, Clock::time_point deadline) {
  auto maps = read_proc(proc, "maps", deadline, max_maps_size);
  if (!maps) return std::unexpected("the process's memory is unreadable: " + maps.error());
  const std::string root = code_root(location).string() + "/";
  UniqueFd pagemap(::openat(proc, "pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap) return std::unexpected("the process's memory is unreadable");
  std::map<std::pair<dev_t, ino_t>, bool> judged_files;
  bool program_mapped = false;
  std::vector<Mapping> code;
  for_each_line(*maps, [&](std::string_view line) {
    if (auto mapping = parse_mapping(line); mapping && mapping->executable) code.push_back(std::move(*mapping));
    return true;
  });
  for (const auto& mapping : code) {
    const std::string& path = mapping.path;
    // Private memory backed by no file: the kernel's own pages, or code the process generated itself
    // (the web view's script engine keeps a JIT region, the type system's closures a trampoline
    // page). Only the process's own code, all of it judged here, can have written it: a process that
    // is neither traced nor dumpable cannot have its memory written by another one of its user.
    if (path.empty() || path.front() == '[') continue;
    // Shared memory ("/dev/zero (deleted)", "/memfd:... (deleted)", System V segments) can be
    // written by other processes; a deleted file is no longer what any signature or folder names.
    if (path.front() != '/' || path.ends_with(" (deleted)"))
      return std::unexpected("the process runs code from " + path);
    // map_files names a range without the leading zeros maps pads it with.
    char range[64];
    std::snprintf(range, sizeof range, "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    auto file = open_regular(proc, range, max_code_size, true);
    if (!file) return std::unexpected("the process runs unreadable code: " + path);
    if (mapping.end - mapping.start > max_code_size) return std::unexpected("the process runs code from " + path);
    if (auto unchanged = code_unchanged(pagemap.get(), mapping.start, mapping.end, deadline); !unchanged)
      return std::unexpected(unchanged.error());
    if (same_file(file->status, program)) {
      program_mapped = true;
      continue;
    }
    const auto id = std::make_pair(file->status.st_dev, file->status.st_ino);
    if (auto seen = judged_files.find(id); seen != judged_files.end()) {
      if (!seen->second) return std::unexpected("the process runs code from " + path);
      continue;
    }
    bool sound = false;
    if (path.starts_with(root)) {
      auto sealed = judged.content.sealed.find(std::string_view(path).substr(root.size()));
      if (sealed != judged.content.sealed.end()) {
        auto digest = digest_fd(file->fd.get(), deadline);
        if (!digest) return std::unexpected(path + ": " + digest.error());
        sound = *digest == sealed->second;
      }
    } else {
      sound = trusted_system_library(path, file->status);
    }
    judged_files.emplace(id, sound);
    if (!sound) return std::unexpected("the process runs code from " + path);
  }
  // The mappings read are those of the program judged (not of one it has run since).
  if (!program_mapped) return std::unexpected("the process's program has changed");
  return {};
}

}  // namespace

std::expected<SigningInformation, std::string> process_signing_information(int pidfd, Clock::time_point deadline) {
  auto pid = pidfd_pid(pidfd, deadline);
  if (!pid) return std::unexpected(pid.error());
  UniqueFd proc(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::unexpected("the process has ended");
  // Still alive once its /proc folder is open: the folder is that process's, its number not reused.
  if (!pidfd_alive(pidfd)) return std::unexpected("the process has ended");
  // Its files belong to the superuser when the process runs as the superuser or has made itself
  // non-dumpable; any other process's memory can be written by every process of its user.
  struct stat files {};
  if (::fstatat(proc.get(), "status", &files, AT_SYMLINK_NOFOLLOW) != 0 || files.st_uid != 0)
    return std::unexpected("the process has not made itself non-dumpable");
  if (auto traced = not_traced(proc.get(), deadline); !traced) return std::unexpected(traced.error());

  // The program is judged through the kernel's own link to the file it runs; the link's text only
  // locates the signature, and must still name that very file.
  auto program = open_regular(proc.get(), "exe", max_code_size, true);
  if (!program) return std::unexpected("the process's program is unreadable: " + program.error());
  char text[PATH_MAX];
  ssize_t length = ::readlinkat(proc.get(), "exe", text, sizeof text - 1);
  if (length <= 0) return std::unexpected("the process's program is unreadable");
  const fs::path location(std::string(text, static_cast<std::size_t>(length)));
  struct stat named {};
  if (::lstat(location.c_str(), &named) != 0 || !same_file(named, program->status))
    return std::unexpected("the process's program is no longer where it was started from");
  auto judged = judge_program(program->fd.get(), location, deadline);
  if (!judged) return std::unexpected(judged.error());
  if (auto mapped = judge_mappings(proc.get(), program->status, location, *judged, deadline); !mapped)
    return std::unexpected(mapped.error());

  if (auto traced = not_traced(proc.get(), deadline); !traced) return std::unexpected(traced.error());
  if (!pidfd_alive(pidfd)) return std::unexpected("the process has ended");
  if (Clock::now() > deadline) return std::unexpected("the check took too long");
  return judged->info;
}

namespace {

// A tiny reader for the requirement text: words, quoted strings and punctuation.
struct Lexer {
  std::string_view text;
  void skip() {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  }
  bool word(std::string_view w) {
    skip();
    if (text.substr(0, w.size()) != w) return false;
    text.remove_prefix(w.size());
    return true;
  }
  std::expected<std::string, std::string> quoted() {
    skip();
    if (text.empty() || text.front() != '"') return std::unexpected("expected a quoted string");
    text.remove_prefix(1);
    std::size_t end = text.find('"');
    if (end == std::string_view::npos) return std::unexpected("unterminated string");
    std::string value(text.substr(0, end));
    text.remove_prefix(end + 1);
    return value;
  }
  bool done() {
    skip();
    return text.empty();
  }
};

}  // namespace

std::expected<Requirement, std::string> Requirement::parse(std::string_view text) {
  Requirement req;
  Lexer lex{text};
  do {
    if (lex.word("identifier")) {
      auto value = lex.quoted();
      if (!value) return std::unexpected(value.error());
      req.identifier_ = *value;
      req.identifier_set_ = true;
    } else if (lex.word("anchor")) {
      if (!lex.word("apple") || !lex.word("generic")) return std::unexpected("unsupported anchor clause");
      req.anchor_ = true;
    } else if (lex.word("certificate")) {
      if (!lex.word("leaf[subject.OU]") || !lex.word("=")) return std::unexpected("unsupported certificate clause");
      auto value = lex.quoted();
      if (!value) return std::unexpected(value.error());
      req.team_ = *value;
      req.team_set_ = true;
    } else {
      return std::unexpected("unsupported requirement clause");
    }
  } while (lex.word("and"));
  if (!lex.done()) return std::unexpected("unexpected text in the requirement");
  return req;
}

bool Requirement::satisfied_by(const SigningInformation& info) const {
  if (identifier_set_ && info.identifier != identifier_) return false;
  if (anchor_ && !info.anchored) return false;
  if (team_set_ && (info.team_identifier.empty() || info.team_identifier != team_)) return false;
  return true;
}

}  // namespace host::codesign
