// Hostile disk images through the install pipeline, end to end as in pipeline_test.cpp: images whose
// digests match the catalogue (the service serves them) but whose packages are not the maker's,
// whose payloads expand without bound or carry dangerous modes, or whose package is a link to one
// outside the image. Each is refused (or made safe) and the genuine install still succeeds.
#include "images.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace {

using namespace pipeline_test;
using host::flatpkg::Member;

constexpr const char* NOT_VERIFIED = "The installer package could not be verified as a Kelvo Audio package.";
constexpr const char* TOO_LARGE = "the archive expands to more than 768 MiB or more than 100000 entries";

class HostileImages : public ImageMac {
 protected:
  // The maker's genuine image, installed by the same test: it still succeeds.
  void expect_genuine_install() {
    start_service(KELVO_IMAGES_DIR);
    cache_catalogue();
    const Outcome outcome = install("kelvo.quilem");
    ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
    EXPECT_EQ((*outcome.answer)["version"], release_version());
    expect_nothing_left();
  }
  std::string release_version() { return service_->installer("kelvo.quilem")->version; }

  fs::path custom() const { return home_ / "VST3"; }

  // The operation ended with "failed" carrying `error`, and the command rejected with it.
  static void expect_failed(const Outcome& outcome, const std::string& error) {
    EXPECT_EQ(outcome.error(), error);
    EXPECT_FALSE(outcome.answer.has_value());
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back()["phase"], "failed");
    EXPECT_EQ(outcome.events.back()["message"], error);
  }
};

// A cpio payload (gzip-compressed, streamed) of the maker's payload members plus one file of `zeros`
// zero bytes inside the bundle: a small download that expands without bound.
std::string with_zeros(const std::string& maker_payload, std::uint64_t zeros) {
  auto members = host::flatpkg::read_archive(maker_payload);
  EXPECT_TRUE(members.has_value());
  std::string out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_cpio_odc(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open2(
      a.get(), &out, nullptr,
      [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr, nullptr);
  const auto add = [&](const std::string& path, unsigned type, unsigned mode, std::uint64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), ("./" + path).c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), mode);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    EXPECT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
  };
  for (const auto& m : members.value_or(std::vector<Member>{})) {
    add(m.path, m.kind == Member::Kind::Directory ? AE_IFDIR : AE_IFREG, m.mode, m.data.size());
    if (!m.data.empty()) archive_write_data(a.get(), m.data.data(), m.data.size());
  }
  add("Quilem.vst3/Contents/Resources/zeros.bin", AE_IFREG, 0644, zeros);
  const std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < zeros; done += block.size()) {
    archive_write_data(a.get(), block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), zeros - done)));
  }
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  return out;
}

// The maker's payload members plus `count` empty files.
std::string with_files(const std::string& maker_payload, std::size_t count) {
  auto members = host::flatpkg::read_archive(maker_payload);
  EXPECT_TRUE(members.has_value());
  members->push_back({"Quilem.vst3/Contents/Resources", Member::Kind::Directory, "", 0755});
  for (std::size_t i = 0; i < count; ++i) {
    members->push_back({"Quilem.vst3/Contents/Resources/" + std::to_string(i), Member::Kind::File, "", 0644});
  }
  return host::flatpkg::write_cpio_gzip(*members).value_or("");
}

// The custom VST3 route checks the package as the helper does before it expands anything: an image
// whose digest matches the catalogue but whose package is unsigned, or signed by another team's
// Developer ID Installer certificate, installs nothing.
TEST_F(HostileImages, TheCustomRouteInstallsOnlyTheMakersPackages) {
  save_settings(true, false, custom().string());
  for (const auto& signer : std::vector<std::optional<std::string>>{std::nullopt, "other-installer"}) {
    SCOPED_TRACE(signer.value_or("unsigned"));
    serve_package(package(signer));
    const Outcome outcome = install("kelvo.quilem");
    expect_failed(outcome, NOT_VERIFIED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(custom() / "Quilem.vst3")));
    expect_nothing_left();
  }
  expect_genuine_install();
  EXPECT_TRUE(fs::exists(custom() / "Quilem.vst3/Contents/Info.plist"));
}

// A signed payload that expands past the bounds (1 GiB of zeros in a download of about a megabyte;
// more entries than any installer holds) is refused before it fills memory or disk.
TEST_F(HostileImages, APayloadThatExpandsWithoutBoundIsRefused) {
  save_settings(true, false, custom().string());
  const std::pair<const char*, std::function<std::string(const std::string&)>> cases[] = {
      {"1 GiB of zeros", [](const std::string& p) { return with_zeros(p, std::uint64_t{1} << 30); }},
      {"100001 files", [](const std::string& p) { return with_files(p, 100'001); }},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    serve_package(package("installer", payload));
    const Outcome outcome = install("kelvo.quilem");
    EXPECT_FALSE(outcome.answer.has_value());
    EXPECT_TRUE(outcome.error().starts_with("Could not extract the selected VST3 format: ")) << outcome.error();
    EXPECT_NE(outcome.error().find(TOO_LARGE), std::string::npos) << outcome.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(custom() / "Quilem.vst3")));
    expect_nothing_left();
  }
  expect_genuine_install();
}

// Payload modes with setuid, setgid, sticky or group/world write arrive without them.
TEST_F(HostileImages, PayloadModesArriveMadeSafe) {
  save_settings(true, false, custom().string());
  const std::map<std::string, unsigned> modes = {{"Quilem.vst3", 01777},
                                                 {"Quilem.vst3/Contents/MacOS/Quilem", 04777},
                                                 {"Quilem.vst3/Contents/Info.plist", 02666}};
  serve_package(package("installer", [&](const std::string& maker) {
    auto members = host::flatpkg::read_archive(maker);
    EXPECT_TRUE(members.has_value());
    for (auto& m : *members) {
      if (modes.contains(m.path)) m.mode = modes.at(m.path);
    }
    return host::flatpkg::write_cpio_gzip(*members).value_or("");
  }));
  const Outcome outcome = install("kelvo.quilem");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.error();
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(custom() / path).permissions()) & 07777, mode & 0755) << path;
  }
  for (const auto& entry : fs::recursive_directory_iterator(custom())) {
    EXPECT_EQ(static_cast<unsigned>(entry.symlink_status().permissions()) & 07022, 0u) << entry.path();
  }
  expect_nothing_left();
}

// A signed payload whose first member links to a folder outside the expansion, and whose next member
// lies beneath the link: the expansion is refused before anything is made behind the link, so the
// folder keeps exactly its entries, bytes and modes.
TEST_F(HostileImages, APayloadLinkLeadsNothingOutOfTheExpansion) {
  save_settings(true, false, custom().string());
  const fs::path decoy = root_ / "decoy";
  write_file(decoy / "kept", "the decoy's own file");
  fs::permissions(decoy / "kept", fs::perms::owner_read | fs::perms::owner_write);
  const auto entries_of = [](const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found.push_back(fs::relative(entry.path(), folder).string() + " " +
                      std::to_string(static_cast<unsigned>(entry.symlink_status().permissions())));
    }
    return found;
  };
  const auto decoy_before = entries_of(decoy);
  serve_package(package("installer", [&](const std::string& maker) {
    auto members = host::flatpkg::read_archive(maker);
    EXPECT_TRUE(members.has_value());
    members->insert(members->begin(), {{"out", Member::Kind::Symlink, decoy.string(), 0755},
                                       {"out/newdir/deeper/f", Member::Kind::File, "outside", 0644}});
    return host::flatpkg::write_cpio_gzip(*members).value_or("");
  }));
  const Outcome outcome = install("kelvo.quilem");
  EXPECT_FALSE(outcome.answer.has_value());
  EXPECT_TRUE(outcome.error().starts_with("Could not extract the selected VST3 format: ")) << outcome.error();
  EXPECT_EQ(entries_of(decoy), decoy_before);
  EXPECT_EQ(read_file(decoy / "kept"), "the decoy's own file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(custom() / "Quilem.vst3")));
  expect_nothing_left();
  expect_genuine_install();
  EXPECT_TRUE(fs::exists(custom() / "Quilem.vst3/Contents/Info.plist"));
}

// The image's package is a link to a genuine package outside the image: the search takes real
// files and folders only, so the image holds no package and nothing is installed.
TEST_F(HostileImages, APackageLinkedFromOutsideTheImageIsNotInstalled) {
  enable_service();
  save_settings(true, true);
  const fs::path outside = root_ / "private/tmp/outside/Quilem.pkg";
  write_file(outside, package("installer"));
  serve_members({{"Quilem.pkg", Member::Kind::Symlink, outside.string(), 0755}});
  const Outcome outcome = install("kelvo.quilem");
  expect_failed(outcome, "The QUILEM disk image did not contain exactly one installer package.");
  EXPECT_FALSE(fs::exists(plugins("VST3/Quilem.vst3")));
  EXPECT_FALSE(fs::exists(plugins("Components/Quilem.component")));
  expect_nothing_left();
  expect_genuine_install();
  EXPECT_TRUE(fs::exists(plugins("VST3/Quilem.vst3/Contents/Info.plist")));
}

}  // namespace
