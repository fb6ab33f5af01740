// The temporary Mac of support.hpp serving disk images that the tests build: Quilem's package
// with its VST3 payload changed and signed by an identity of the signing folder (or nobody).
#pragma once

#include "support.hpp"

#include "diskimage.hpp"

#include <random>

namespace pipeline_test {

inline const std::string VST3_PAYLOAD = "quilem-vst3.pkg/Payload";

class ImageMac : public Mac {
 protected:
  using Member = host::flatpkg::Member;

  // Quilem's package at `version`, signed by `signer` (an identity of the signing folder, or
  // nobody), its VST3 payload first replaced by `payload` (given the maker's payload bytes).
  static std::string package(const std::optional<std::string>& signer,
                             const std::function<std::string(const std::string&)>& payload = {},
                             const std::string& version = "6.6.6") {
    auto built = pkgfixture::build_product_package("Quilem", version, std::nullopt, false);
    EXPECT_TRUE(built.has_value());
    auto members = host::flatpkg::read_archive(built.value_or(""));
    EXPECT_TRUE(members.has_value());
    if (!members) return {};
    if (payload) {
      for (auto& m : *members) {
        if (m.path == VST3_PAYLOAD) m.data = payload(m.data);
      }
    }
    if (signer) {
      const auto id = helper_test::identity(*signer);
      auto signature = host::codesign::sign_data(host::flatpkg::manifest(*members), id.certificate, id.key);
      EXPECT_TRUE(signature.has_value());
      members->push_back({"_CodeSignature", Member::Kind::Directory, "", 0755});
      members->push_back({host::flatpkg::SIGNATURE_MEMBER, Member::Kind::File, signature.value_or(""), 0644});
    }
    auto written = host::flatpkg::write_xar(*members);
    EXPECT_TRUE(written.has_value());
    return written.value_or("");
  }

  // Serves an image of `members` as Quilem's installer.
  void serve_members(const std::vector<Member>& members) {
    auto image = diskimage::write_image(members, "Quilem");
    ASSERT_TRUE(image.has_value()) << image.error();
    const fs::path file = root_ / "private/var/hostile/Quilem-6.6.6.dmg";
    write_file(file, *image);
    serve_image("kelvo.quilem", file);
    cache_catalogue();
  }
  void serve_package(const std::string& bytes) { serve_members({{"Quilem.pkg", Member::Kind::File, bytes, 0644}}); }

  // Serves Quilem at `version` with 32 files of 64 KiB of noise in its VST3 bundle: every tool writes
  // it in many pieces, so it can be held part way.
  void serve_large_quilem(const std::string& version = "6.6.6") {
    serve_package(package("installer", [](const std::string& maker) {
      auto members = host::flatpkg::read_archive(maker);
      EXPECT_TRUE(members.has_value());
      std::mt19937 noise(28);
      members->push_back({"Quilem.vst3/Contents/Resources", Member::Kind::Directory, "", 0755});
      for (int i = 0; i < 32; ++i) {
        std::string bytes(64 << 10, '\0');
        for (auto& c : bytes) c = static_cast<char>(noise());
        members->push_back({"Quilem.vst3/Contents/Resources/" + std::to_string(i), Member::Kind::File, bytes, 0644});
      }
      return host::flatpkg::write_cpio_gzip(*members).value_or("");
    }, version));
  }
};

}  // namespace pipeline_test
