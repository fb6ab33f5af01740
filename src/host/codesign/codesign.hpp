// Code signatures on the host: detached CMS (PKCS#7) signatures made with OpenSSL.
//
// An executable's signature lives in its bundle's "Contents/_CodeSignature/<file name>.p7s" (or, for a
// program outside a bundle, in "_CodeSignature/" next to it). The signer certificate carries the
// developer's team identifier in its subject OU. Trusted anchors are the certificates in the host
// root's "/System/Library/Keychains/anchors.pem". The signed content is text, one "key=value" line
// each (readers skip keys they do not know, and the first of a repeated key counts):
//   identifier=<code identifier>
//   sha256=<SHA-256 of the program>
//   sealed=<SHA-256 of the file> <path>              one for every other regular file sealed
//   sealed-link=<SHA-256 of the link's target> <path>   one for every symbolic link sealed
// Paths are relative to the code root: the bundle's "Contents" folder, or the folder of a program
// outside a bundle. A program in a bundle seals the whole of Contents (Info.plist, the other programs,
// the frameworks, the resources) but for the program itself, which "sha256=" covers, and
// "_CodeSignature/", which holds the signatures; a program outside a bundle seals what lies under the
// "Frameworks" folder beside it. Folders are not sealed: the paths beneath them are.
#pragma once

#include "host/unique_fd.hpp"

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

// What a program's signed content says (the lines above).
struct SignatureContent {
  std::string identifier;
  std::string program_sha256;
  std::map<std::string, std::string, std::less<>> sealed;        // path of a file -> SHA-256 of its bytes
  std::map<std::string, std::string, std::less<>> sealed_links;  // path of a link -> SHA-256 of its target
};
std::expected<SignatureContent, std::string> parse_signature_content(std::string_view content);

std::filesystem::path signature_path(const std::filesystem::path& executable);

// Signs the executable with the identifier, sealing the code beside it (see the top of this file),
// and writes its signature file.
std::expected<void, std::string> sign_executable(const std::filesystem::path& executable, std::string_view identifier,
                                                 const std::filesystem::path& certificate,
                                                 const std::filesystem::path& key);

// Reads and checks an executable's signature: the signature must be intact and its digest must match
// the file as it is now. Fails for an unsigned or altered program. (The program only: a bundle is
// judged as a whole by verify_bundle.)
std::expected<SigningInformation, std::string> signing_information(const std::filesystem::path& executable);

// Verifies a bundle as a whole against the signature of its program, before anything of it is swapped
// in or trusted. `bundle` is a descriptor of the ".app" folder, `program` the program's path in it
// ("Contents/MacOS/<name>"), `info_plist` the bytes of "Contents/Info.plist" as the caller read them:
// the caller uses these very bytes, so what it reads is what was verified. The signature must be
// intact; the program, Info.plist and every file and link the signature seals must be as sealed
// (each file digested in bounded pieces); and nothing else may be there: the bundle folder holds only
// "Contents"; "Contents" holds what is sealed, the folders leading to it, empty folders, and in
// "_CodeSignature/" signature files ("<name>.p7s") only. Every signature there is the bundle's team's:
// intact, made by a certificate of the program's team that chains to a trusted anchor, and signing
// the very bytes of a sealed program named <name> (a file its owner may execute). Nothing is
// followed through a link.
std::expected<SigningInformation, std::string> verify_bundle(int bundle, std::string_view program,
                                                             std::string_view info_plist);

// The code signature of the program a running process runs, judged through its pidfd: the program is
// the file the kernel says the process runs (opened, so a path renamed or replaced meanwhile cannot
// stand in for it), its content digested against the signature found where it was started from. The
// process must run as the superuser or have made itself non-dumpable, must not be traced, every
// executable mapping it has must be the program itself, nested code its signature seals, or a library
// of the system's library folders owned by the superuser and writable by no one else (executable
// memory backed by no file fails it, whoever wrote it; only the kernel's own mappings pass), and it
// must still be alive when the check ends (so the answer is about that very process, not one that
// took its number). Fails past the deadline.
std::expected<SigningInformation, std::string> process_signing_information(
    int pidfd, std::chrono::steady_clock::time_point deadline);

// The signature of this process's own executable: the one a verified start handed over (see
// seal_program) when this process was started that way, else the one found beside its program.
std::expected<SigningInformation, std::string> own_signing_information();

// A program of a bundle copied into memory and judged there, ready to be started from the copy: the
// program's bytes and its signature's, each in a memory file sealed against any change, and what the
// signature says of them. Started from `code` (by descriptor), with `signature` handed over as the
// descriptor named by SIGNATURE_DESCRIPTOR_VARIABLE, a program runs exactly the bytes judged here and
// knows itself by this very signature.
struct SealedProgram {
  UniqueFd code;
  UniqueFd signature;
  SigningInformation info;
  SignatureContent content;
};
inline constexpr const char* SIGNATURE_DESCRIPTOR_VARIABLE = "KELVO_CODE_SIGNATURE_FD";

// Seals the program `program` (a path beneath the bundle's Contents folder `contents`, such as
// "Resources/KelvoTeskInstallerHelper") and its signature ("_CodeSignature/<name>.p7s"), each opened
// beneath `contents` through no link and without leaving it, and judges the sealed copies: the
// signature intact and its program digest that of the copy. Fails for a program outside the bundle,
// an unsigned or altered one. The caller judges the team and what else the signature must seal.
std::expected<SealedProgram, std::string> seal_program(int contents, std::string_view program);

// Whether `fd` is a memory file sealed against writing, growing, shrinking and further seals.
bool sealed_memory_file(int fd);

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
