// The checks an unpacked update passes before it may replace the running bundle. The archive's
// signature covers its bytes only; what those bytes hold is judged here: the version the feed offered
// and nothing older, a program to start, and a whole bundle sealed by the application's own developer.
#include "host/update/update.hpp"

#include "host/codesign/codesign.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace update {

namespace {

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// The running program's own requirement for its successor: its identifier, the trusted anchor, its
// team. A program without a signature of a team gives none, and accepts no update.
std::expected<host::codesign::Requirement, std::string> own_requirement() {
  auto own = host::codesign::own_signing_information();
  if (!own || !own->anchored || own->identifier.empty() || own->team_identifier.empty()) {
    return refuse("the running application's own signature cannot be read");
  }
  auto requirement = host::codesign::Requirement::parse("identifier \"" + own->identifier +
                                                        "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                                                        own->team_identifier + "\"");
  if (!requirement) return refuse("the running application's own signature cannot be read");
  return *requirement;
}

}  // namespace

std::expected<std::filesystem::path, std::string> check_staged(const std::filesystem::path& staged,
                                                              const Bundle& running, std::string_view offered) {
  // Everything below is judged through this descriptor, and the Info.plist read once: the version and
  // the program compared here come from the very bytes the signature's seal is checked against.
  UniqueFd bundle(open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle) return refuse("the new bundle cannot be read");
  auto info = read_info(bundle.get());
  if (!info) return refuse("the new bundle's Info.plist cannot be read");
  const auto& strings = info->strings;
  const auto version = strings.find("CFBundleShortVersionString");
  if (version == strings.end() || version->second != offered) {
    return refuse("the archive does not hold the offered version " + std::string(offered));
  }
  if (!is_newer(version->second, running.version)) {
    return refuse("the archive's version " + version->second + " is not newer than " + running.version);
  }

  // The program the new bundle starts with: a plain name in Contents/MacOS, a regular file (not a
  // link) that its owner may execute.
  const auto name = strings.find("CFBundleExecutable");
  const std::filesystem::path relative =
      std::filesystem::path("Contents") / "MacOS" / (name == strings.end() ? std::string() : name->second);
  struct stat st{};
  if (name == strings.end() || name->second.find('/') != std::string::npos || name->second == "." ||
      name->second == ".." || fstatat(bundle.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return refuse("the new bundle holds no executable");
  }

  // The whole bundle as its program's signature seals it: the program, this Info.plist, every other
  // file and link, and nothing more; every signature in it of the same team as the program's (which
  // the requirement holds to the running application's), each over a program it seals, since the
  // programs it carries (the helper among them) are trusted by their own signatures.
  auto requirement = own_requirement();
  if (!requirement) return refuse(requirement.error());
  auto signature = host::codesign::verify_bundle(bundle.get(), relative.string(), info->bytes);
  if (!signature || !requirement->satisfied_by(*signature)) {
    return refuse("the new version is not signed by the application's developer");
  }
  return relative;
}

}  // namespace update
