// pkgutil stand-in: "--check-signature PKG" and "--expand-full PKG DIR" over flat packages.
#include "standin.hpp"

#include "host/beneath.hpp"
#include "host/flatpkg/flatpkg.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace {

// Exits 0 only for a signed package whose chain is anchored. An unreadable, unsigned or invalid
// package, or one signed by an untrusted certificate, gives 1. The "Package" header is printed
// before the signature is checked, so it also appears for unsigned and invalid packages.
int check_signature(const std::string& package) {
  auto file = host::flatpkg::PackageFile::open(package);
  if (!file) {
    std::fprintf(stderr, "Error: Could not open package: %s\n", package.c_str());
    return 1;
  }
  std::printf("Package \"%s\":\n", fs::path(package).filename().c_str());
  auto signature = host::flatpkg::check_signature(*file);
  switch (signature.state) {
    case host::flatpkg::SignatureState::Unsigned:
      std::printf("   Status: no signature\n");
      return 1;
    case host::flatpkg::SignatureState::Invalid:
      std::printf("   Status: package is invalid (checksum did not verify)\n");
      return 1;
    case host::flatpkg::SignatureState::Signed:
      break;
  }
  const auto& content = signature.content;
  // The anchored flag sets both the status wording here and the exit status at the end.
  std::printf("   Status: %s\n", content.anchored ? "signed by a developer certificate issued by Apple for distribution"
                                                  : "signed by untrusted certificate");
  std::printf("   Certificate Chain:\n");
  int index = 1;
  for (const auto& cert : content.chain) {
    std::printf("    %d. %s\n       Expires: %s\n       SHA256 Fingerprint:\n           %s\n", index++,
                cert.common_name.c_str(), cert.not_after.c_str(), cert.sha256_fingerprint.c_str());
    std::printf("       ------------------------------------------------------------------------\n");
  }
  std::printf("\n");
  return content.anchored ? 0 : 1;
}

// The destination folder, made exclusively (it must not exist) in its parent, which is made with its
// missing parents by the caller's own path; held open for the expansion beneath it.
std::expected<host::UniqueFd, std::string> make_destination(const fs::path& destination) {
  // A bare name such as "out" has no parent path, so it is made in "." with the name "out".
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const std::string name = destination.filename().string();
  std::error_code ec;
  // An existing parent is not an error; only a failure to make a missing part stops here.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(parent.string() + ": " + ec.message());
  // The parent is held as an O_PATH descriptor, so the mkdirat and open_beneath below work
  // relative to it and not to a name that could change.
  host::UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(parent.string() + ": " + std::generic_category().message(errno));
  // A destination ending in a slash has an empty file name, and "." or ".." always exist. All
  // three are refused as already existing.
  if (name.empty() || name == "." || name == "..") return std::unexpected(destination.string() + " already exists.");
  // mkdirat fails with EEXIST for anything already at that name, a link included, so only a newly
  // made folder is expanded into.
  if (::mkdirat(folder.get(), name.c_str(), 0755) != 0)
    return std::unexpected(errno == EEXIST ? destination.string() + " already exists."
                                           : destination.string() + ": " + std::generic_category().message(errno));
  // Reopened beneath the held parent without following a link, and returned so every later write
  // goes through it.
  host::UniqueFd made = host::open_beneath(folder.get(), name, O_PATH | O_DIRECTORY);
  if (!made) return std::unexpected(destination.string() + ": " + std::generic_category().message(errno));
  return made;
}

// Expands the archive, and every component's Payload into a folder of that name, as the real tool
// does, all beneath the destination folder it makes and holds.
int expand_full(const std::string& package, const std::string& destination) {
  auto file = host::flatpkg::PackageFile::open(package);
  if (!file) {
    std::fprintf(stderr, "Error: Could not open package %s: %s\n", package.c_str(), file.error().c_str());
    return 1;
  }
  auto into = make_destination(destination);
  if (!into) {
    std::fprintf(stderr, "Error: %s\n", into.error().c_str());
    return 1;
  }
  // Every member streamed from the package to its place; a Payload expanded as it is read.
  std::size_t next = 0;
  // A generator shared with extract. Each call advances the captured `next` and returns the next
  // member to lay out, or nullopt at the end. Payload members are expanded here and never
  // returned.
  auto members = [&]() -> std::expected<std::optional<host::flatpkg::StreamedMember>, std::string> {
    while (next < file->members().size()) {
      const Member& m = file->members()[next++];
      // Signature members are not written into the expansion.
      if (m.path == host::flatpkg::SIGNATURE_MEMBER || m.path == "_CodeSignature") continue;
      // A Payload member, such as "comp.pkg/Payload", becomes a folder of that path. Its archive
      // is extracted inside that folder instead of being copied as a file.
      if (m.kind == Member::Kind::File && fs::path(m.path).filename() == "Payload") {
        host::UniqueFd payload = host::make_folders_beneath(into->get(), m.path);
        if (!payload) return std::unexpected("Could not expand " + m.path + ": " + std::generic_category().message(errno));
        if (auto done = file->extract_member(m, payload.get()); !done)
          return std::unexpected("Could not expand " + m.path + ": " + done.error());
        continue;
      }
      // Left empty for members that are not files, such as folders, which carry no bytes.
      host::flatpkg::ByteSource bytes;
      if (m.kind == Member::Kind::File)
        bytes = [&file, &m](const host::flatpkg::ByteSink& sink) { return file->stream(m, sink); };
      return host::flatpkg::StreamedMember{&m, std::move(bytes)};
    }
    return std::nullopt;
  };
  // Pulls members from the generator until it returns nullopt. An error from the generator or from
  // writing stops the expansion.
  if (auto done = host::flatpkg::extract(members, into->get()); !done) {
    std::fprintf(stderr, "Error: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("Expanded %s to %s\n", package.c_str(), destination.c_str());
  return 0;
}

int pkgutil_main(const std::vector<std::string>& args) {
  // Only these exact argument counts are accepted; anything else prints the usage.
  if (args.size() == 2 && args[0] == "--check-signature") return check_signature(args[1]);
  if (args.size() == 3 && args[0] == "--expand-full") return expand_full(args[1], args[2]);
  std::fprintf(stderr, "usage: pkgutil --check-signature PKG | --expand-full PKG DIR\n");
  return 1;
}

}  // namespace

KELVO_STANDIN("pkgutil", pkgutil_main);
