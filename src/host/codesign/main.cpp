// kelvo-codesign: signs and checks programs the way the system's code-signing tools do, on the host.
//   kelvo-codesign sign --identifier ID --cert CERT.pem --key KEY.pem EXECUTABLE
//   kelvo-codesign verify EXECUTABLE              prints identifier, team and whether it is anchored
//   kelvo-codesign install-anchor ROOT ANCHOR.pem  trusts the anchor inside the host root ROOT
#include "host/codesign/codesign.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 8 && args[0] == "sign" && args[1] == "--identifier" && args[3] == "--cert" &&
      args[5] == "--key") {
    auto signed_ok = host::codesign::sign_executable(args[7], args[2], args[4], args[6]);
    if (!signed_ok) {
      std::fprintf(stderr, "%s: %s\n", args[7].c_str(), signed_ok.error().c_str());
      return 1;
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "verify") {
    auto info = host::codesign::signing_information(args[1]);
    if (!info) {
      std::fprintf(stderr, "%s: %s\n", args[1].c_str(), info.error().c_str());
      return 1;
    }
    std::printf("Identifier=%s\nTeamIdentifier=%s\nAnchored=%s\n", info->identifier.c_str(),
                info->team_identifier.c_str(), info->anchored ? "yes" : "no");
    return 0;
  }
  if (args.size() == 3 && args[0] == "install-anchor") {
    std::filesystem::path target = std::filesystem::path(args[1]) / "System/Library/Keychains/anchors.pem";
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::copy_file(args[2], target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", target.c_str(), ec.message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: kelvo-codesign sign --identifier ID --cert CERT --key KEY EXECUTABLE\n"
               "       kelvo-codesign verify EXECUTABLE\n"
               "       kelvo-codesign install-anchor ROOT ANCHOR\n");
  return 64;
}
