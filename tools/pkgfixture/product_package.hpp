// The fixture packages of the tests, the benchmarks and the service stand-in's disk images: a signed
// flat package of one product as the maker ships it, written with the host's flat-package writer.
#pragma once

#include "host/flatpkg/flatpkg.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pkgfixture {

// A fixture package of one product: choices "choice_au", "choice_vst3" and "choice_standalone"
// installing "<bundle>.component", "<bundle>.vst3" and "<bundle>.app", each with a
// Contents/Info.plist whose CFBundleShortVersionString is the version. Signed when a certificate and
// key are given. Without `standalone` the package holds only the two plug-in choices. With
// `data_bytes`, each plug-in bundle also carries "Contents/Resources/<bundle>.data" of that many
// pseudo-random (incompressible) bytes, for packages of a realistic size.
struct FixtureIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
std::expected<std::string, std::string> build_product_package(const std::string& bundle_name, const std::string& version,
                                                              const std::optional<FixtureIdentity>& identity,
                                                              bool standalone = true,
                                                              std::uint64_t data_bytes = 0);

}  // namespace pkgfixture
