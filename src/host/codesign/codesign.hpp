// Code signatures on the host: detached CMS (PKCS#7) signatures made with OpenSSL.
//
// An executable's signature lives in its bundle's "Contents/_CodeSignature/<file name>.p7s" (or, for a
// program outside a bundle, in "_CodeSignature/" next to it). The signed content names the code
// identifier and the SHA-256 of the executable, so a changed program no longer matches. The signer
// certificate carries the developer's team identifier in its subject OU. Nested code of a bundle (every
// file under "Contents/Frameworks") is sealed by the same signature: the content lists each file's
// SHA-256 with its path in the bundle. Trusted anchors are the certificates in the host root's
// "/System/Library/Keychains/anchors.pem".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace host::codesign {

// Where the trusted anchors live (under the host root).
std::filesystem::path anchors_file();

// One certificate of a signature's chain, leaf first.
struct Certificate {
  std::string common_name;
  std::string organizational_unit;
  std::string not_after;           // "Dec 16 11:00:00 2036 GMT"
  std::string sha256_fingerprint;  // upper-case hexadecimal pairs separated by blanks
};

// A signature whose content and integrity have been checked.
struct SignedContent {
  std::string content;
  std::vector<Certificate> chain;  // the signer first, then the certificates up to the anchor
  bool anchored = false;           // the signer chains to a trusted anchor
  std::string team_identifier() const;  // the signer's subject OU; empty when absent
};

// Signs bytes with a certificate and its key (PEM files); returns the DER signature.
std::expected<std::string, std::string> sign_data(std::string_view content, const std::filesystem::path& certificate,
                                                  const std::filesystem::path& key);

// Checks a DER signature: intact, content recovered, chain built against the trusted anchors.
std::expected<SignedContent, std::string> verify_data(std::string_view signature);

// The code signature of an executable.
struct SigningInformation {
  std::string identifier;
  std::string team_identifier;  // empty for a signature without a team
  bool anchored = false;
};

// What a program's signed content says: "identifier=<code identifier>", "sha256=<program digest>"
// and one "sealed=<digest> <path in the bundle>" line per file of nested code.
struct SignatureContent {
  std::string identifier;
  std::string program_sha256;
  std::map<std::string, std::string, std::less<>> sealed;  // path in the bundle -> SHA-256
};
std::expected<SignatureContent, std::string> parse_signature_content(std::string_view content);

std::filesystem::path signature_path(const std::filesystem::path& executable);

// Signs the executable with the identifier, writing its signature file.
std::expected<void, std::string> sign_executable(const std::filesystem::path& executable, std::string_view identifier,
                                                 const std::filesystem::path& certificate,
                                                 const std::filesystem::path& key);

// Reads and checks an executable's signature: the signature must be intact and its digest must match
// the file as it is now. Fails for an unsigned or altered program.
std::expected<SigningInformation, std::string> signing_information(const std::filesystem::path& executable);

// The code signature of the program a running process runs, judged through its pidfd: the program is
// the file the kernel says the process runs (opened, so a path renamed or replaced meanwhile cannot
// stand in for it), its content digested against the signature found where it was started from. The
// process must run as the superuser or have made itself non-dumpable, must not be traced, every
// executable mapping it has must be the program itself, nested code its signature seals, or a library
// of the system's library folders owned by the superuser and writable by no one else (memory backed
// by no file is the process's own), and it must still be alive when the check ends (so the answer is about that
// very process, not one that took its number). Fails past the deadline.
std::expected<SigningInformation, std::string> process_signing_information(
    int pidfd, std::chrono::steady_clock::time_point deadline);

// The signature of this process's own executable.
std::expected<SigningInformation, std::string> own_signing_information();

// A code requirement in the requirement language's subset the system uses:
//   identifier "X" and anchor apple generic and certificate leaf[subject.OU] = "T"
// (clauses joined by "and", each optional).
class Requirement {
 public:
  static std::expected<Requirement, std::string> parse(std::string_view text);
  bool satisfied_by(const SigningInformation& info) const;

 private:
  std::string identifier_;
  bool identifier_set_ = false;
  bool anchor_ = false;
  std::string team_;
  bool team_set_ = false;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace host::codesign
