// kelvo-login-items: the host's stand-in for System Settings > Login Items, where a person approves
// the launch daemons an application registered.
//   kelvo-login-items list
//   kelvo-login-items approve NAME.plist
//   kelvo-login-items disapprove NAME.plist
#include "host/services/services.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "list") {
    for (const auto& r : host::services::registrations())
      std::printf("%s\t%s\t%s\n", r.plist_name.c_str(),
                  !r.registered ? "not registered" : r.approved ? "enabled" : "requires approval", r.bundle.c_str());
    return 0;
  }
  if (args.size() == 2 && (args[0] == "approve" || args[0] == "disapprove")) {
    auto done = host::services::set_approved(args[1], args[0] == "approve");
    if (!done) {
      std::fprintf(stderr, "kelvo-login-items: %s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: kelvo-login-items list | approve NAME | disapprove NAME\n");
  return 64;
}
