// A flat package read where it lies gives what the whole-package reader gives, for members stored
// plain and zlib-compressed; damaged or truncated packages fail instead of handing out wrong bytes;
// an image extracted as it is read matches the image read whole.
#include "host/flatpkg/flatpkg.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace {

// Each test gets a fresh temporary folder, removed whole after the test.
class FlatPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "flatpkg-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Bytes are written in binary mode and the path is returned, ready for PackageFile::open.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// A member large enough to need many pieces, and compressible.
std::string big_member() {
  // Lines are added until the text reaches 3 MiB (3,145,728 bytes), so it can end up to one line
  // longer; i * 7919 % 100003 varies the numbers while keeping the text compressible.
  std::string text;
  for (unsigned long long i = 0; text.size() < 3 * 1024 * 1024; ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return text;
}

std::vector<Member> members() {
  // Every kind appears: a directory, an empty file (no data written), a link whose data is its
  // target, and a file bearing the signature member's name whose content is no signature.
  return {{"Distribution", Member::Kind::File, "<installer-gui-script/>", 0644},
          {"a.pkg", Member::Kind::Directory, "", 0755},
          {"a.pkg/Payload", Member::Kind::File, big_member(), 0644},
          {"a.pkg/Empty", Member::Kind::File, "", 0600},
          {"a.pkg/Link", Member::Kind::Symlink, "Payload", 0755},
          {host::flatpkg::SIGNATURE_MEMBER, Member::Kind::File, "not a signature", 0644}};
}

// A xar archive of the members, written by libarchive with the given member compression.
std::string xar(const std::vector<Member>& list, const char* compression) {
  // The writer is freed by archive_write_free on every path out of the function.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_xar(a.get());
  // The test passes "none" or "gzip" as the compression of each member.
  archive_write_set_format_option(a.get(), "xar", "compression", compression);
  std::string out;
  // Each block libarchive hands over is appended to the string passed as client; returning the
  // full length reports it all written.
  auto on_write = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  // With 1 byte in the last block, libarchive adds no padding, so out holds exactly the archive's
  // bytes.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open2(a.get(), &out, nullptr, on_write, nullptr, nullptr);
  for (const Member& m : list) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.path.c_str());
    archive_entry_set_perm(e.get(), m.mode);
    // The size stays 0 unless the member is a file, so directories and links carry no data.
    archive_entry_set_size(e.get(), 0);
    if (m.kind == Member::Kind::Directory) archive_entry_set_filetype(e.get(), AE_IFDIR);
    if (m.kind == Member::Kind::Symlink) {
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), m.data.c_str());
    }
    if (m.kind == Member::Kind::File) {
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a.get(), e.get());
    // Empty files get a header only, since no data call is made for them.
    if (m.kind == Member::Kind::File && !m.data.empty()) archive_write_data(a.get(), m.data.data(), m.data.size());
  }
  archive_write_close(a.get());
  return out;
}

TEST_F(FlatPackage, ReadInPlaceGivesWhatTheWholeReaderGives) {
  // Each member is compared by position, so the file reader must list members in the same order as
  // the whole reader.
  for (const char* compression : {"none", "gzip"}) {
    const std::string bytes = xar(members(), compression);
    auto whole = host::flatpkg::read_archive(bytes);
    ASSERT_TRUE(whole.has_value()) << compression << ": " << whole.error();
    auto file = host::flatpkg::PackageFile::open(write(std::string("p-") + compression + ".pkg", bytes));
    ASSERT_TRUE(file.has_value()) << compression << ": " << file.error();
    ASSERT_EQ(file->members().size(), whole->size()) << compression;
    for (std::size_t i = 0; i < whole->size(); ++i) {
      const Member& expected = (*whole)[i];
      const Member& listed = file->members()[i];
      EXPECT_EQ(listed.path, expected.path) << compression;
      EXPECT_EQ(listed.kind, expected.kind) << expected.path;
      EXPECT_EQ(listed.mode, expected.mode) << expected.path;
      if (expected.kind != Member::Kind::File) {
        EXPECT_EQ(listed.data, expected.data) << expected.path;
        continue;
      }
      // 16u << 20 is a 16 MiB limit, above the 3 MiB payload.
      auto bytes_read = file->read(listed, 16u << 20);
      ASSERT_TRUE(bytes_read.has_value()) << compression << " " << expected.path << ": " << bytes_read.error();
      // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
      EXPECT_TRUE(*bytes_read == expected.data) << compression << " " << expected.path;
    }
    // Both signature checks judge the same members the same way (here: a signature that is none).
    EXPECT_EQ(host::flatpkg::check_signature(*file).state, host::flatpkg::check_signature(*whole).state);
    // A member that only bears the signature member's name is judged Invalid.
    EXPECT_EQ(host::flatpkg::check_signature(*file).state, host::flatpkg::SignatureState::Invalid);
    EXPECT_FALSE(host::flatpkg::signature_content(*file).has_value());
    // A member larger than the limit asked for is refused rather than read.
    EXPECT_FALSE(file->read(*file->find("a.pkg/Payload"), 1024).has_value());
  }
}

TEST_F(FlatPackage, DamagedOrTruncatedPackagesFail) {
  const std::string bytes = xar(members(), "gzip");
  // Cut inside the heap: the table of contents names bytes that are not there.
  EXPECT_FALSE(host::flatpkg::PackageFile::open(write("cut.pkg", bytes.substr(0, bytes.size() - 100))).has_value());
  // Twenty bytes are too few even for the xar header.
  EXPECT_FALSE(host::flatpkg::PackageFile::open(write("short.pkg", bytes.substr(0, 20))).has_value());
  // A file of x characters lacks the xar header, so it is refused before any member is read.
  EXPECT_FALSE(host::flatpkg::PackageFile::open(write("tar.pkg", std::string(4096, 'x'))).has_value());
  // Damaged compressed bytes of the large member: reading it fails, it never hands out other bytes.
  auto file = host::flatpkg::PackageFile::open(write("good.pkg", bytes));
  ASSERT_TRUE(file.has_value());
  std::string damaged = bytes;
  // Inverting 64 bytes in the middle of the file leaves the table of contents at its start intact,
  // so open still succeeds while the large member's compressed data is damaged.
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  auto bad = host::flatpkg::PackageFile::open(write("damaged.pkg", damaged));
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->read(*bad->find("a.pkg/Payload"), 16u << 20).has_value());
}

TEST_F(FlatPackage, AnImageExtractedAsReadMatchesTheImageReadWhole) {
  std::vector<Member> list{{"Vol", Member::Kind::Directory, "", 0755},
                           {"Vol/Big.pkg", Member::Kind::File, big_member(), 0644},
                           {"Vol/EmptyA", Member::Kind::File, "", 0644},
                           {"Vol/EmptyB", Member::Kind::File, "", 0600},
                           {"Vol/Link", Member::Kind::Symlink, "Big.pkg", 0755}};
  // The members are written into an ISO 9660 image with the volume name TEST.
  auto image = host::flatpkg::write_iso9660(list, "TEST");
  ASSERT_TRUE(image.has_value()) << image.error();
  const fs::path path = write("image.iso", *image);
  auto whole = host::flatpkg::read_iso9660(*image);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_TRUE(host::flatpkg::extract(*whole, dir_ / "whole").has_value());

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The image is extracted straight from the descriptor, which is closed only after the call
  // returns.
  auto streamed = host::flatpkg::extract_image_file(fd, dir_ / "streamed");
  ::close(fd);
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  for (const Member& m : list) {
    SCOPED_TRACE(m.path);
    const fs::path a = dir_ / "whole" / m.path, b = dir_ / "streamed" / m.path;
    EXPECT_EQ(fs::symlink_status(a).type(), fs::symlink_status(b).type()) << m.path;
    if (m.kind == Member::Kind::File) {
      // The streamed file is compared with the source bytes, not only with the whole extraction.
      EXPECT_TRUE(read(b) == m.data) << m.path;
      // Modes are compared between the two extractions rather than with m.mode.
      EXPECT_EQ(fs::status(a).permissions(), fs::status(b).permissions()) << m.path;
    }
    if (m.kind == Member::Kind::Symlink) {
      // A link's target must be the member's data, here Big.pkg.
      EXPECT_EQ(fs::read_symlink(b), m.data);
    }
  }
}

}  // namespace
