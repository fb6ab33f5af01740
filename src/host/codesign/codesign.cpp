// Code signatures: signing a program, reading and checking its signature file, and the code
// requirements a signature is held against. Judging a running process is in process.cpp.
#include "host/codesign/codesign.hpp"

#include "host/codesign/internal.hpp"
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

using namespace detail;

namespace {

// Adapts a C free function to std::unique_ptr, so each OpenSSL object below is released on every
// return path.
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

// sk_X509_pop_free frees each certificate and then the stack. This fits CMS_get1_certs, whose
// stack and certificates belong to the caller.
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// Two lowercase digits per byte, so a 32-byte SHA-256 gives 64 characters. Lowercase matters
// because judge_program compares the result to the signature's sha256 value exactly.
std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// How long a check of a file on its own (not of a running process) may take.
constexpr auto file_check_time = std::chrono::seconds(30);

// Reads an open file in pieces, handing each to `consume`, within `cap` bytes and the deadline.
template <typename Consume>
std::expected<void, std::string> read_pieces(int fd, std::uint64_t cap, Clock::time_point deadline, Consume consume) {
  // Wraps the host reader and turns each stop into the message callers pass on.
  auto done = host::read_pieces(fd, cap, deadline, consume);
  if (done) return {};
  switch (done.error().kind) {
    case host::ReadStop::TooLong: return std::unexpected("the check took too long");
    case host::ReadStop::TooLarge: return std::unexpected("the file is too large");
    case host::ReadStop::Failed: break;
  }
  return std::unexpected(std::string("cannot read: ") + std::strerror(done.error().error));
}

}  // namespace

namespace detail {

std::expected<OpenedFile, std::string> open_regular(int dir, const std::string& path, std::uint64_t cap,
                                                    bool follow) {
  // O_NONBLOCK keeps opening a FIFO or a device from waiting before fstat rejects it as not a
  // regular file. O_NOFOLLOW refuses a final link unless follow is set.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  OpenedFile file{UniqueFd(::openat(dir, path.c_str(), flags)), {}};
  if (!file.fd) {
    const int error = errno;
    std::string text = "cannot read " + path + ": " + std::strerror(error);
    // errno is saved because building the message may change it, then restored for
    // read_signature's ENOENT test.
    errno = error;  // callers tell a missing file from another failure
    return std::unexpected(std::move(text));
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected("cannot read " + path);
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(path + " is not a regular file");
  // The size is checked against cap when the file is opened; read_pieces checks it again while
  // reading, since the file may grow in between.
  if (static_cast<std::uint64_t>(file.status.st_size) > cap) return std::unexpected(path + " is too large");
  return file;
}

std::expected<std::string, std::string> read_small(int fd, Clock::time_point deadline,
                                                   std::uint64_t cap) {
  std::string bytes;
  auto done = read_pieces(fd, cap, deadline, [&](std::string_view piece) { bytes.append(piece); });
  if (!done) return std::unexpected(done.error());
  return bytes;
}

// Hashes the file as it is read, piece by piece, under max_code_size, so the whole program is
// never held in memory.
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

// For "/X.app/Contents/MacOS/x" the signature is "/X.app/Contents/_CodeSignature/x.p7s", and two
// parents up gives "/X.app/Contents".
fs::path code_root(const fs::path& executable) { return signature_path(executable).parent_path().parent_path(); }

// The steps run in order: open, read, check the CMS signature, then parse its content. A missing
// file is reported separately as unsigned, which relies on open_regular leaving ENOENT in errno.
std::expected<ReadSignature, std::string> read_signature(int dir, const std::string& name, Clock::time_point deadline) {
  auto signature_file = open_regular(dir, name, max_small_file_size);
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
  return ReadSignature{std::move(*checked), std::move(*content)};
}

std::expected<JudgedCode, std::string> judge_program(int program, const fs::path& location,
                                                     Clock::time_point deadline) {
  // The signature is found by path from location, but the program's bytes are hashed through the
  // descriptor the caller already opened, so the bytes judged are those of that opened file.
  auto signature = read_signature(AT_FDCWD, signature_path(location).string(), deadline);
  if (!signature) return std::unexpected(signature.error());
  auto& [checked, content] = *signature;
  auto digest = digest_fd(program, deadline);
  if (!digest) return std::unexpected(location.string() + ": " + digest.error());
  // Any difference between the sealed digest and the file's digest rejects the program.
  if (content.program_sha256 != *digest) return std::unexpected("a sealed resource is missing or invalid");
  JudgedCode judged;
  judged.info.identifier = content.identifier;
  judged.info.team_identifier = checked.team_identifier();
  judged.info.anchored = checked.anchored;
  judged.content = std::move(content);
  return judged;
}

}  // namespace detail

namespace {

// A default argument is evaluated at each call, so each read gets its own 30-second deadline.
std::expected<std::string, std::string> read_file(const fs::path& path,
                                                  Clock::time_point deadline = Clock::now() + file_check_time) {
  auto file = open_regular(AT_FDCWD, path.string(), max_small_file_size);
  if (!file) return std::unexpected(file.error());
  return read_small(file->fd.get(), deadline);
}

// BIO_new_mem_buf gives a read-only view, not a copy, so bytes must outlive the returned BIO; each
// caller keeps its source string alive in the same scope.
BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Takes the first entry with nid. ASN1_STRING_to_UTF8 allocates the text, which is freed once
// copied; a missing entry or a failed conversion gives an empty string.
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

// The fingerprint is uppercase byte pairs separated by single spaces, so 32 digest bytes give 95
// characters.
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

// Every PEM certificate in the anchors file is added until none more can be read. A missing or
// unreadable file leaves the store empty, so no chain can be anchored.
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
  // The chain starts at the signing certificate in both branches of verify_data, so this is the
  // leaf's organisational unit; it is empty when there is no chain.
  return chain.empty() ? std::string() : chain.front().organizational_unit;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Both files are read before either result is checked, and a certificate error is reported before
// a key error.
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
  // With no CMS_DETACHED flag the content is embedded in the signature, which is how verify_data
  // gets it back out. CMS_BINARY keeps its bytes unchanged.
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
  // CMS_get0_signers returns borrowed certificates, so the custom deleter above frees only the
  // stack. Exactly one signer is required.
  if (!signers || sk_X509_num(signers.get()) != 1) return std::unexpected("the signature has no single signer");
  X509* leaf = sk_X509_value(signers.get(), 0);

  SignedContent result;
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  result.content.assign(bytes, static_cast<std::size_t>(size));

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* extra = CMS_get1_certs(cms.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> extra_owner(extra, free_x509_stack);
  // The signature's own certificates serve as untrusted intermediates. anchored is true only when
  // the chain reaches a certificate loaded from the anchors file.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, extra);
  result.anchored = X509_verify_cert(ctx.get()) == 1;
  if (result.anchored) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // The verified chain is described leaf first; when it is not anchored, only the leaf is kept.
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
    // Lines without "=" are ignored. Each value is everything after the first "=", so a value may
    // itself contain "=".
    if (equals == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    // The first of a repeated key counts, as it always has; keys this reader does not know are
    // left for newer readers.
    if (key == "identifier" && content.identifier.empty()) {
      content.identifier = value;
    } else if (key == "sha256" && content.program_sha256.empty()) {
      content.program_sha256 = value;
    } else if (key == "sealed" || key == "sealed-link") {
      const std::size_t blank = value.find(' ');
      // A sealed line is "<digest> <path>": "ab12 Resources/x" records path "Resources/x" with
      // digest "ab12". A missing blank, a leading blank or a trailing blank marks it malformed.
      malformed = blank == std::string_view::npos || blank == 0 || blank + 1 == value.size();
      auto& seal = key == "sealed" ? content.sealed : content.sealed_links;
      if (!malformed) seal.emplace(std::string(value.substr(blank + 1)), std::string(value.substr(0, blank)));
    }
    return !malformed;
  });
  if (malformed) return std::unexpected("the signature's sealed code is malformed");
  // A missing sha256 is an error, but a missing identifier leaves it empty.
  if (content.program_sha256.empty()) return std::unexpected("the signature seals no program");
  return content;
}

fs::path signature_path(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    // The nearest ancestor named Contents wins. Without one, the signature folder sits beside the
    // executable, so "/opt/bin/x" gives "/opt/bin/_CodeSignature/x.p7s".
    if (dir.filename() == "Contents") return dir / "_CodeSignature" / (executable.filename().string() + ".p7s");
  }
  return executable.parent_path() / "_CodeSignature" / (executable.filename().string() + ".p7s");
}

std::expected<void, std::string> sign_executable(const fs::path& executable, std::string_view identifier,
                                                 const fs::path& certificate, const fs::path& key) {
  auto program = open_regular(AT_FDCWD, executable.string(), max_code_size);
  if (!program) return std::unexpected(program.error());
  auto digest = digest_fd(program->fd.get(), Clock::now() + file_check_time);
  if (!digest) return std::unexpected(digest.error());
  auto nested = seal_code(executable, Clock::now() + file_check_time);
  if (!nested) return std::unexpected(nested.error());
  // The signed text is the identifier line, the sha256 line and then seal_code's lines, which
  // parse_signature_content reads back.
  std::string content = "identifier=" + std::string(identifier) + "\nsha256=" + *digest + "\n" + *nested;
  auto signature = sign_data(content, certificate, key);
  if (!signature) return std::unexpected(signature.error());
  fs::path target = signature_path(executable);
  std::error_code ec;
  // An error here is ignored; a folder that could not be made shows up as the failed flush below.
  fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(signature->data(), static_cast<std::streamsize>(signature->size()));
  if (!out.flush()) return std::unexpected("cannot write " + target.string());
  return {};
}

std::expected<SigningInformation, std::string> signing_information(const fs::path& executable) {
  // One deadline covers both reading the signature and hashing the program.
  const auto deadline = Clock::now() + file_check_time;
  auto program = open_regular(AT_FDCWD, executable.string(), max_code_size);
  if (!program) return std::unexpected(program.error());
  auto judged = judge_program(program->fd.get(), executable, deadline);
  if (!judged) return std::unexpected(judged.error());
  return judged->info;
}

std::expected<SigningInformation, std::string> own_signing_information() {
  if (auto handed = handed_signing_information()) return *handed;
  // The running program's own file, found where the kernel says it was started from.
  std::error_code ec;
  // The link gives the path from which the signature is located, while opening /proc/self/exe with
  // follow set reaches the program file itself for the digest.
  const fs::path location = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  auto program = open_regular(AT_FDCWD, "/proc/self/exe", max_code_size, true);
  if (!program) return std::unexpected(program.error());
  auto judged = judge_program(program->fd.get(), location, Clock::now() + file_check_time);
  if (!judged) return std::unexpected(judged.error());
  return judged->info;
}

namespace {

// A tiny reader for the requirement text: words, quoted strings and punctuation.
struct Lexer {
  std::string_view text;
  void skip() {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  }
  // A literal match after skipping whitespace; on failure only that whitespace has been consumed,
  // so another word can be tried.
  bool word(std::string_view w) {
    skip();
    if (text.substr(0, w.size()) != w) return false;
    text.remove_prefix(w.size());
    return true;
  }
  // There are no escapes: the string ends at the next double quote.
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

// Clauses are joined by "and" in any order: identifier "<id>", the anchor clause with its two
// fixed words, or certificate leaf[subject.OU] = "<team>". A repeated clause replaces the earlier
// value, and empty text fails as an unsupported clause.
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

// Only clauses that were parsed are checked, so a requirement with none accepts any signing
// information. A team clause also rejects a signature whose team is empty.
bool Requirement::satisfied_by(const SigningInformation& info) const {
  if (identifier_set_ && info.identifier != identifier_) return false;
  if (anchor_ && !info.anchored) return false;
  if (team_set_ && (info.team_identifier.empty() || info.team_identifier != team_)) return false;
  return true;
}

}  // namespace host::codesign
