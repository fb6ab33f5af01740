// The bundle's icons as built: the five files of the build's icons folder read back by their
// formats (PNG header, ICNS entries, ICO directory), the bundle's copies and the Info.plist that
// names the ICNS file, and the desktop entry's icon installed where launchers look for it.
#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

const fs::path ICONS = KELVO_ICONS_DIR;
const fs::path RESOURCES = fs::path(KELVO_BUNDLE_DIR) / "Contents/Resources";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 24 | std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | static_cast<unsigned char>(b[at + 3]);
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return value;
}

const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
const std::string JP2_SIGNATURE("\0\0\0\x0cjP  ", 8);

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Png {
  Size size;
  int bit_depth = 0, colour_type = 0;
};

// The header of a PNG stream: the signature, then IHDR as the first chunk.
std::optional<Png> png_header(const std::string& bytes) {
  if (bytes.size() < 33 || bytes.compare(0, 8, PNG_SIGNATURE) != 0 || be32(bytes, 8) != 13 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  return Png{{be32(bytes, 16), be32(bytes, 20)}, static_cast<unsigned char>(bytes[24]),
             static_cast<unsigned char>(bytes[25])};
}

// The image size a JPEG 2000 stream declares in its header box ("ihdr": height, then width).
std::optional<Size> jp2_size(const std::string& bytes) {
  if (bytes.compare(0, 8, JP2_SIGNATURE) != 0) return std::nullopt;
  const auto at = bytes.find("ihdr");
  if (at == std::string::npos || at + 12 > bytes.size()) return std::nullopt;
  return Size{be32(bytes, at + 8), be32(bytes, at + 4)};
}

// The images of an ICNS file by their pixel size. The file is "icns" and its total length, then
// entries of a type, their length (header included) and data; every entry must fit exactly.
std::map<std::uint32_t, std::string> icns_images(const std::string& bytes) {
  // Types whose data is run-length RGB with a mask of their own, and those holding PNG or
  // JPEG 2000 data.
  const std::map<std::string, std::uint32_t> packed = {{"is32", 16}, {"il32", 32}, {"it32", 128}};
  const std::set<std::string> masks = {"s8mk", "l8mk", "t8mk"};
  const std::map<std::string, std::uint32_t> encoded = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  std::map<std::uint32_t, std::string> images;
  EXPECT_EQ(bytes.compare(0, 4, "icns"), 0);
  EXPECT_EQ(be32(bytes, 4), bytes.size());
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::string type = bytes.substr(at, 4);
    const std::uint32_t length = be32(bytes, at + 4);
    EXPECT_GE(length, 8u) << type;
    EXPECT_LE(at + length, bytes.size()) << type;
    if (length < 8 || at + length > bytes.size()) break;
    const std::string data = bytes.substr(at + 8, length - 8);
    if (auto p = packed.find(type); p != packed.end()) {
      images[p->second] = type;
    } else if (auto e = encoded.find(type); e != encoded.end()) {
      const auto png = png_header(data);
      const auto size = png ? std::optional<Size>(png->size) : jp2_size(data);
      EXPECT_EQ(size, (Size{e->second, e->second})) << type;
      images[e->second] = type;
    } else {
      EXPECT_TRUE(masks.contains(type)) << "unexpected entry " << type;
    }
    at += length;
  }
  EXPECT_EQ(at, bytes.size());
  return images;
}

// The images of an ICO file: the directory (reserved 0, type 1, count), then one 16-byte record
// per image (width and height, 0 for 256, ... its length and offset); each image is PNG data or a
// bitmap whose header gives the width and twice the height (colour and mask).
std::set<std::uint32_t> ico_images(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 6u);
  EXPECT_EQ(le(bytes, 0, 2), 0u);
  EXPECT_EQ(le(bytes, 2, 2), 1u);
  const std::uint32_t count = le(bytes, 4, 2);
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t record = 6 + 16 * std::size_t{i};
    if (record + 16 > bytes.size()) {
      ADD_FAILURE() << "directory record " << i << " past the end";
      break;
    }
    const std::uint32_t width = le(bytes, record, 1) == 0 ? 256 : le(bytes, record, 1);
    const std::uint32_t height = le(bytes, record + 1, 1) == 0 ? 256 : le(bytes, record + 1, 1);
    const std::uint32_t length = le(bytes, record + 8, 4), offset = le(bytes, record + 12, 4);
    EXPECT_EQ(width, height);
    EXPECT_LE(std::size_t{offset} + length, bytes.size());
    if (std::size_t{offset} + length > bytes.size() || length < 40) continue;
    const std::string data = bytes.substr(offset, length);
    if (const auto png = png_header(data)) {
      EXPECT_EQ(png->size, (Size{width, height}));
    } else {
      EXPECT_EQ(le(data, 0, 4), 40u);  // BITMAPINFOHEADER
      EXPECT_EQ(le(data, 4, 4), width);
      EXPECT_EQ(le(data, 8, 4), 2 * height);
    }
    sizes.insert(width);
  }
  return sizes;
}

TEST(BundleIcons, ThePngImagesAreRgbaOfTheirSizes) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, pixels] : cases) {
    const auto png = png_header(read_file(ICONS / name));
    ASSERT_TRUE(png.has_value()) << name;
    EXPECT_EQ(png->size, (Size{pixels, pixels})) << name;
    EXPECT_EQ(png->bit_depth, 8) << name;
    EXPECT_EQ(png->colour_type, 6) << name;  // RGBA
  }
}

TEST(BundleIcons, TheIcnsFileHoldsEverySizeFrom16To1024) {
  const auto images = icns_images(read_file(ICONS / "icon.icns"));
  std::set<std::uint32_t> sizes;
  for (const auto& [size, type] : images) sizes.insert(size);
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 32, 128, 256, 512, 1024}));
}

TEST(BundleIcons, TheIcoFileHoldsTheSmallSizesAnd256) {
  EXPECT_EQ(ico_images(read_file(ICONS / "icon.ico")), (std::set<std::uint32_t>{16, 32, 48, 256}));
}

TEST(BundleIcons, TheBundleCarriesTheFiveAndItsInfoPlistNamesTheIcns) {
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"}) {
    EXPECT_EQ(read_file(RESOURCES / name), read_file(ICONS / name)) << name;
  }
  const std::string info = read_file(fs::path(KELVO_BUNDLE_DIR) / "Contents/Info.plist");
  plist_t dict = nullptr;
  plist_from_memory(info.data(), static_cast<std::uint32_t>(info.size()), &dict);
  ASSERT_NE(dict, nullptr);
  plist_t item = plist_dict_get_item(dict, "CFBundleIconFile");
  char* value = nullptr;
  if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) plist_get_string_val(item, &value);
  const std::string icon_file = value != nullptr ? value : "";
  std::free(value);
  plist_free(dict);
  EXPECT_EQ(icon_file, "icon.icns");
  EXPECT_TRUE(fs::is_regular_file(RESOURCES / icon_file));
}

// A private folder, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-icons-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The desktop entry names its icon; installing the entry installs the icon under that name in the
// user's icon theme folders, the entry starting the given program and answering the link scheme.
TEST(BundleIcons, InstallingTheDesktopEntryInstallsItsIcon) {
  TempDir temp;
  const fs::path data = temp.path / "data", config = temp.path / "config";
  const auto run = runtime::run_process_sync(
      "/usr/bin/env", {"HOME=" + temp.path.string(), "XDG_DATA_HOME=" + data.string(),
                       "XDG_CONFIG_HOME=" + config.string(), KELVO_INSTALL_DESKTOP_ENTRY, KELVO_BUNDLE_DIR,
                       "/opt/kelvo/bin/kelvo-tesk"});
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->success()) << run->err;

  const std::string entry = read_file(data / "applications/com.kelvoaudio.tesk.desktop");
  EXPECT_NE(entry.find("\nExec=/opt/kelvo/bin/kelvo-tesk %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.kelvoaudio.tesk\n"), std::string::npos) << entry;
  const std::pair<const char*, std::uint32_t> sizes[] = {{"32x32", 32}, {"128x128", 128}, {"256x256", 256}};
  for (const auto& [folder, pixels] : sizes) {
    const auto png = png_header(read_file(data / "icons/hicolor" / folder / "apps/com.kelvoaudio.tesk.png"));
    ASSERT_TRUE(png.has_value()) << folder;
    EXPECT_EQ(png->size, (Size{pixels, pixels})) << folder;
  }
  EXPECT_NE(read_file(config / "mimeapps.list").find("x-scheme-handler/kelvotesk=com.kelvoaudio.tesk.desktop"),
            std::string::npos);
  // Nothing is left beside the files.
  for (const auto& file : fs::recursive_directory_iterator(data)) {
    EXPECT_NE(file.path().extension(), ".new") << file.path();
  }
}

TEST(BundleIcons, TheDesktopEntryIsNotInstalledForAProgramPathXdgOpenCannotRun) {
  TempDir temp;
  const auto run = runtime::run_process_sync(
      "/usr/bin/env", {"HOME=" + temp.path.string(), "XDG_DATA_HOME=" + (temp.path / "data").string(),
                       "XDG_CONFIG_HOME=" + (temp.path / "config").string(), KELVO_INSTALL_DESKTOP_ENTRY,
                       KELVO_BUNDLE_DIR, "/opt/Kelvo Tesk/kelvo-tesk"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 2);
  EXPECT_FALSE(fs::exists(temp.path / "data"));
}

}  // namespace
