#include "host/codesign/codesign.hpp"

#include "host/system.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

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

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

std::string content_line(std::string_view content, std::string_view key) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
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
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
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

fs::path signature_path(const fs::path& executable) {
  for (fs::path dir = executable.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (dir.filename() == "Contents") return dir / "_CodeSignature" / (executable.filename().string() + ".p7s");
  }
  return executable.parent_path() / "_CodeSignature" / (executable.filename().string() + ".p7s");
}

std::expected<void, std::string> sign_executable(const fs::path& executable, std::string_view identifier,
                                                 const fs::path& certificate, const fs::path& key) {
  auto program = read_file(executable);
  if (!program) return std::unexpected(program.error());
  std::string content = "identifier=" + std::string(identifier) + "\nsha256=" + sha256_hex(*program) + "\n";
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
  auto signature = read_file(signature_path(executable));
  if (!signature) return std::unexpected("code object is not signed at all");
  auto checked = verify_data(*signature);
  if (!checked) return std::unexpected(checked.error());
  auto program = read_file(executable);
  if (!program) return std::unexpected(program.error());
  if (content_line(checked->content, "sha256") != sha256_hex(*program))
    return std::unexpected("a sealed resource is missing or invalid");
  SigningInformation info;
  info.identifier = content_line(checked->content, "identifier");
  info.team_identifier = checked->team_identifier();
  info.anchored = checked->anchored;
  return info;
}

std::expected<SigningInformation, std::string> own_signing_information() {
  // The host's name of the running program; the link's target when the link itself cannot be read
  // as the program.
  const fs::path self = "/proc/self/exe";
  auto info = signing_information(self);
  if (info) return info;
  std::error_code ec;
  const fs::path target = fs::read_symlink(self, ec);
  if (ec) return info;
  return signing_information(target);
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
