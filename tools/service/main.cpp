// kelvo-service: runs the local stand-in of the maker's service until it is sent SIGINT or SIGTERM.
//   kelvo-service [--port N] [--certificate FILE --key FILE] [--installer-size ID=BYTES]... [--images DIR]
// --images serves the products' real disk images of DIR (kelvo-pkgfixture images) in place of the
// synthetic installers.
// Prints "listening on port N" on its first line once it accepts connections; --port 0 picks a free
// port. Without options it serves the development port with the development certificate.
#include "service.hpp"

#include <csignal>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  standin::Service::Options options;
  options.port = KELVO_SERVICE_DEFAULT_PORT;
  options.certificate = KELVO_SERVICE_CERTIFICATE;
  options.key = KELVO_SERVICE_KEY;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(next()));
      } else if (arg == "--certificate") {
        options.certificate = next();
      } else if (arg == "--key") {
        options.key = next();
      } else if (arg == "--images") {
        options.images = next();
      } else if (arg == "--installer-size") {
        std::string value = next();
        auto eq = value.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--installer-size takes ID=BYTES");
        options.sizes[value.substr(0, eq)] = std::stoull(value.substr(eq + 1));
      } else {
        throw std::runtime_error("unknown option " + arg);
      }
    } catch (const std::exception& e) {
      std::cerr << "kelvo-service: " << e.what() << "\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's thread inherits the mask
  try {
    standin::Service service(options);
    std::cout << "listening on port " << service.port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "kelvo-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
