// A stand-in for the application in process-level tests: it calls the native bridge exactly as the
// application does and prints "<code>\t<text>".
//   kelvo-bridge-client status | enable
//   kelvo-bridge-client register           registers the daemon of its own bundle, nothing else
//   kelvo-bridge-client install PRODUCT PACKAGE AU VST3 STANDALONE     (booleans as 0/1)
//   kelvo-bridge-client uninstall PRODUCT STANDALONE
//   kelvo-bridge-client not-a-dictionary   sends a lone string, then a request; prints the number
//                                          of the first reply that comes back
//   kelvo-bridge-client hold               opens a connection, proves it is served, prints
//                                          "held", and keeps it open until stdin ends
#include "native/install_service.h"
#include "native/install_service_internal.hpp"

#include "host/services/services.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

int print(int code, const char* text) {
  std::printf("%d\t%s\n", code, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  char buffer[1024] = {};
  if (a.size() == 1 && a[0] == "status") return print(kelvo_installer_status(), "");
  if (a.size() == 1 && a[0] == "enable") {
    int code = kelvo_enable_installer(buffer, sizeof buffer);
    return print(code, buffer);
  }
  if (a.size() == 1 && a[0] == "register") {
    auto registered = host::services::AppService::daemon(kelvo_native::DAEMON_PLIST).register_service();
    return print(registered ? 0 : 1, registered ? "" : registered.error().c_str());
  }
  if (a.size() == 6 && a[0] == "install") {
    int code = kelvo_helper_install(a[1].c_str(), a[2].c_str(), a[3] == "1", a[4] == "1", a[5] == "1", buffer,
                                    sizeof buffer);
    return print(code, buffer);
  }
  if (a.size() == 3 && a[0] == "uninstall") {
    int code = kelvo_helper_uninstall(a[1].c_str(), std::stoi(a[2]), buffer, sizeof buffer);
    return print(code, buffer);
  }
  if (a.size() == 1 && (a[0] == "not-a-dictionary" || a[0] == "hold")) {
    auto connection = host::xpc::Connection::connect_mach_service(kelvo_native::HELPER_SERVICE, true);
    if (!connection) return print(-1, connection.error().c_str());
    if (a[0] == "not-a-dictionary") connection->send_request(std::string("install"));
    auto number = connection->send_request(host::xpc::Dictionary{{"operation", std::string("status")}});
    auto reply = connection->receive_reply(std::chrono::seconds(60));
    if (!reply) return print(-2, "no reply");
    if (a[0] == "not-a-dictionary") return print(static_cast<int>(reply->number), number == reply->number ? "second" : "first");
    std::printf("held\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  std::fprintf(stderr, "usage: see the source\n");
  return 64;
}
