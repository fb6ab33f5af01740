// kelvo-pkgfixture: builds products' flat installer packages and disk images for tests and the demo.
//   kelvo-pkgfixture --bundle Pellin --version 1.2.0 --out Pellin.pkg [--cert CERT.pem --key KEY.pem]
//     one package (choices for Audio Unit, VST3 and a standalone application); unsigned without a
//     certificate;
//   kelvo-pkgfixture images --catalog CATALOG.json --cert CERT.pem --key KEY.pem --out DIR
//     for every product of the catalogue with a macOS release, the disk image named as the release's
//     filename, holding one signed package "<Bundle>.pkg" whose Audio Unit and VST3 choices install
//     the product's first bundle name at the release's version; and DIR/images.json, the list the
//     service stand-in serves:
//       {"images": [{"productId", "version", "filename", "size", "sha256"}, ...]}
//     Also the fixtures of broken images in DIR/test: "two-packages.dmg" (a second package in a
//     sub-folder), "corrupt.dmg" (no volume descriptor) and "truncated.dmg" (the first half of an
//     image).
#include "catalog/installed.hpp"
#include "diskimage.hpp"
#include "host/codesign/codesign.hpp"
#include "host/flatpkg/flatpkg.hpp"
#include "product_package.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace {

constexpr const char* PLATFORM = "macos-universal";

using Options = std::map<std::string, std::string>;

int fail(const std::string& message) {
  std::fprintf(stderr, "kelvo-pkgfixture: %s\n", message.c_str());
  return 1;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::expected<std::string, std::string> image_of(const std::vector<std::pair<std::string, std::string>>& packages,
                                                 const std::string& volume) {
  std::vector<Member> members;
  for (const auto& [path, bytes] : packages) {
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) members.push_back({folder.string(), Member::Kind::Directory, "", 0755});
    members.push_back({path, Member::Kind::File, bytes, 0644});
  }
  return diskimage::write_image(members, volume);
}

int one_package(Options& options) {
  if (!options.contains("--bundle") || !options.contains("--version") || !options.contains("--out") ||
      options.contains("--cert") != options.contains("--key")) {
    std::fprintf(stderr, "usage: kelvo-pkgfixture --bundle NAME --version V --out FILE [--cert CERT --key KEY]\n"
                         "       kelvo-pkgfixture images --catalog FILE --cert CERT --key KEY --out DIR\n");
    return 64;
  }
  std::optional<pkgfixture::FixtureIdentity> identity;
  if (options.contains("--cert")) identity = pkgfixture::FixtureIdentity{options["--cert"], options["--key"]};
  auto package = pkgfixture::build_product_package(options["--bundle"], options["--version"], identity);
  if (!package) return fail(package.error());
  if (!write_file(options["--out"], *package)) return fail("cannot write " + options["--out"]);
  return 0;
}

int images(Options& options) {
  if (!options.contains("--catalog") || !options.contains("--cert") || !options.contains("--key") ||
      !options.contains("--out"))
    return one_package(options);  // prints the usage
  std::ifstream in(options["--catalog"]);
  auto catalog = nlohmann::json::parse(in, nullptr, false);
  if (!catalog.is_object() || !catalog["products"].is_array()) return fail("cannot read " + options["--catalog"]);
  const pkgfixture::FixtureIdentity identity{options["--cert"], options["--key"]};
  const fs::path out = options["--out"];
  std::error_code ec;
  fs::create_directories(out / "test", ec);
  if (ec) return fail(out.string() + ": " + ec.message());

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string first_image, first_package;
  for (const auto& product : catalog["products"]) {
    if (!product.contains("platforms") || !product["platforms"].contains(PLATFORM)) continue;
    const std::string id = product.value("id", "");
    const auto& release = product["platforms"][PLATFORM];
    const std::string version = release.value("version", "");
    const std::string filename = release.value("filename", "");
    const auto names = app::plugin_bundle_names(id);
    if (names.empty() || version.empty() || filename.empty() || fs::path(filename).filename() != filename)
      return fail("the catalogue's release of " + id + " cannot be built");
    auto package = pkgfixture::build_product_package(names.front(), version, identity, false);
    if (!package) return fail(package.error());
    auto image = image_of({{names.front() + ".pkg", *package}}, product.value("name", names.front()));
    if (!image) return fail(image.error());
    if (!write_file(out / filename, *image)) return fail("cannot write " + (out / filename).string());
    list.push_back({{"productId", id},
                    {"version", version},
                    {"filename", filename},
                    {"size", image->size()},
                    {"sha256", host::codesign::sha256_hex(*image)}});
    if (first_image.empty()) {
      first_image = *image;
      first_package = *package;
    }
  }
  if (first_image.empty()) return fail("the catalogue has no macOS release");

  auto two = image_of({{"Pellin.pkg", first_package}, {"Extras/Pellin Extras.pkg", first_package}}, "PELLIN");
  if (!two) return fail(two.error());
  std::string corrupt = first_image;
  std::fill(corrupt.begin() + 16 * 2048, corrupt.begin() + 17 * 2048, '\0');
  const bool written = write_file(out / "test/two-packages.dmg", *two) && write_file(out / "test/corrupt.dmg", corrupt) &&
                       write_file(out / "test/truncated.dmg", std::string_view(first_image).substr(0, first_image.size() / 2));
  if (!written) return fail("cannot write the test images in " + (out / "test").string());
  // Written last: the build takes this file as the sign that every image is there.
  if (!write_file(out / "images.json", nlohmann::ordered_json{{"images", list}}.dump(2) + "\n"))
    return fail("cannot write " + (out / "images.json").string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool image_mode = argc > 1 && std::string(argv[1]) == "images";
  const int first = image_mode ? 2 : 1;
  Options options;
  for (int i = first; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if ((argc - first) % 2 != 0) options.clear();  // an option without its value: the usage
  return image_mode ? images(options) : one_package(options);
}
