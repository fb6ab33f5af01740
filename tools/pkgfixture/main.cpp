// kelvo-pkgfixture: builds a product's flat installer package for tests and the demo.
//   kelvo-pkgfixture --bundle Pellin --version 1.2.0 --out Pellin.pkg [--cert CERT.pem --key KEY.pem]
// Without a certificate the package is unsigned.
#include "host/flatpkg/flatpkg.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !options.contains("--bundle") || !options.contains("--version") || !options.contains("--out") ||
      options.contains("--cert") != options.contains("--key")) {
    std::fprintf(stderr, "usage: kelvo-pkgfixture --bundle NAME --version V --out FILE [--cert CERT --key KEY]\n");
    return 64;
  }
  std::optional<host::flatpkg::FixtureIdentity> identity;
  if (options.contains("--cert")) identity = host::flatpkg::FixtureIdentity{options["--cert"], options["--key"]};
  auto package = host::flatpkg::build_product_package(options["--bundle"], options["--version"], identity);
  if (!package) {
    std::fprintf(stderr, "kelvo-pkgfixture: %s\n", package.error().c_str());
    return 1;
  }
  std::ofstream out(options["--out"], std::ios::binary | std::ios::trunc);
  out.write(package->data(), static_cast<std::streamsize>(package->size()));
  if (!out.flush()) {
    std::fprintf(stderr, "kelvo-pkgfixture: cannot write %s\n", options["--out"].c_str());
    return 1;
  }
  return 0;
}
