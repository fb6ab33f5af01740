// The service stand-in serving the products' real disk images: its catalogue names each image with
// the built-in catalogue's file name and version, and with the size and digest of the bytes served.
#include "catalog/catalog.hpp"
#include "harness.hpp"
#include "host/codesign/codesign.hpp"
#include "installer/download.hpp"

#include <fstream>
#include <iterator>

using namespace testing_service;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; if the file cannot be opened the result is simply an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImagesTest : public ::testing::Test {
 protected:
  static standin::Service::Options with_images() {
    auto options = standin_options();
    options.images = KELVO_IMAGES_DIR;
    return options;
  }
  boost::asio::io_context io;
  standin::Service service{with_images()};
  // Each test gets a temporary HOME, removed afterwards, and a recorder wired to the emit hook for
  // the fixture's lifetime.
  TemporaryHome home;
  RecordingSink sink;
};

TEST_F(ImagesTest, TheCatalogueDescribesTheImagesServed) {
  auto built_in = nlohmann::json::parse(catalog::DEFAULT_CATALOG);
  auto served = service.catalog();
  // Products are matched by index, so the served catalogue must list them in the same order as the
  // built-in one.
  ASSERT_EQ(served["products"].size(), built_in["products"].size());
  auto api = api::TeskApi::create_for_tests(io.get_executor(), {service.base_url()});
  ASSERT_TRUE(api.has_value());
  for (std::size_t i = 0; i < served["products"].size(); ++i) {
    const auto& product = served["products"][i];
    const auto& release = product["platforms"]["macos-universal"];
    const auto& expected = built_in["products"][i]["platforms"]["macos-universal"];
    SCOPED_TRACE(product["id"].get<std::string>());
    EXPECT_EQ(product["id"], built_in["products"][i]["id"]);
    EXPECT_EQ(release["filename"], expected["filename"]);
    EXPECT_EQ(release["version"], expected["version"]);
    const std::string image = read_file(fs::path(KELVO_IMAGES_DIR) / release["filename"].get<std::string>());
    EXPECT_EQ(release["size"], image.size());
    EXPECT_EQ(release["sha256"], host::codesign::sha256_hex(image));

    // Builds the release record from the served entry and downloads it through the client; the
    // download must succeed with the served size and digest, and the file it yields must equal the
    // image byte for byte.
    catalog::PlatformRelease r;
    r.version = release["version"];
    r.filename = release["filename"];
    r.size = release["size"];
    r.sha256 = release["sha256"];
    auto path = run(io, installer::download_verified(*api, product["id"], r));
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(read_file(*path), image);
  }
}

}  // namespace
