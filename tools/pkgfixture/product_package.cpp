/*
 * Builds one product's flat installer package as a xar archive: a Distribution script with one
 * choice per component, and per component a sub-package folder holding a PackageInfo and a
 * gzip-compressed cpio Payload of a minimal bundle. The components are the Audio Unit and VST3
 * plug-ins, plus the standalone application when asked. The Distribution member is put first only
 * after every component is built, because its text grows inside the component loop. With an
 * identity, the manifest of all members built so far is signed, and the signature members are
 * appended after it, so they are not part of what they sign.
 */
#include "product_package.hpp"

#include "host/codesign/codesign.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace pkgfixture {

namespace {

using host::flatpkg::Member;

// The name, identifier and version are pasted into the XML as they are; the version fills both
// version keys.
std::string info_plist(const std::string& bundle_name, const std::string& identifier, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + bundle_name + "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

// Pseudo-random bytes (splitmix64): a bundle's bulk that no compression shrinks.
std::string noise(std::uint64_t size, std::uint64_t seed) {
  // Each step writes one 8-byte output; the last step copies only what is left, e.g. size 13
  // writes 8 bytes at 0 and then 5 at 8.
  std::string bytes(size, '\0');
  // The same seed always gives the same bytes, so a package built twice has the same payload.
  std::uint64_t state = seed;
  for (std::uint64_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(bytes.data() + i, &z, std::min<std::uint64_t>(8, size - i));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, std::string> build_product_package(const std::string& bundle_name, const std::string& version,
                                                              const std::optional<FixtureIdentity>& identity,
                                                              bool standalone, std::uint64_t data_bytes) {
  // The lower-case name forms identifiers and sub-package names, e.g. "Pellin" gives
  // "com.kelvoaudio.pellin.au" and "pellin-au.pkg".
  std::string lower = bundle_name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Component {
    const char* choice;
    const char* suffix;
    const char* extension;
    const char* location;
  };
  // This order sets the order of the outline lines, the choices and the sub-packages in the
  // archive.
  std::vector<Component> components = {
      {"choice_au", "au", ".component", "/Library/Audio/Plug-Ins/Components"},
      {"choice_vst3", "vst3", ".vst3", "/Library/Audio/Plug-Ins/VST3"},
  };
  if (standalone) components.push_back({"choice_standalone", "app", ".app", "/Applications"});
  std::string distribution =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<installer-gui-script minSpecVersion=\"2\">\n"
      "    <title>" + bundle_name + "</title>\n    <choices-outline>\n";
  for (const auto& c : components) distribution += std::string("        <line choice=\"") + c.choice + "\"/>\n";
  distribution += "    </choices-outline>\n";
  std::vector<Member> members;
  for (const auto& c : components) {
    const std::string id = "com.kelvoaudio." + lower + "." + c.suffix;
    const std::string component_pkg = lower + "-" + c.suffix + ".pkg";
    distribution += std::string("    <choice id=\"") + c.choice + "\" title=\"" + bundle_name + " " + c.suffix +
                    "\" start_selected=\"true\">\n        <pkg-ref id=\"" + id + "\"/>\n    </choice>\n";
    // The "#" reference names the sub-package folder inside this same archive, which is added as a
    // member below.
    distribution += "    <pkg-ref id=\"" + id + "\" version=\"" + version + "\">#" + component_pkg + "</pkg-ref>\n";
    const std::string bundle = bundle_name + c.extension;
    std::vector<Member> payload{
        {bundle, Member::Kind::Directory, "", 0755},
        {bundle + "/Contents", Member::Kind::Directory, "", 0755},
        {bundle + "/Contents/Info.plist", Member::Kind::File, info_plist(bundle_name, id, version), 0644},
        {bundle + "/Contents/MacOS", Member::Kind::Directory, "", 0755},
        {bundle + "/Contents/MacOS/" + bundle_name, Member::Kind::File, "#!/bin/sh\nexit 0\n", 0755},
    };
    // Only the plug-in bundles get the data file. The seed is members.size() + 1, and each
    // component adds three members, so the Audio Unit gets seed 1 and the VST3 gets seed 4, and
    // their data differs.
    if (data_bytes > 0 && c.location != std::string_view("/Applications")) {
      payload.push_back({bundle + "/Contents/Resources", Member::Kind::Directory, "", 0755});
      payload.push_back({bundle + "/Contents/Resources/" + bundle_name + ".data", Member::Kind::File,
                         noise(data_bytes, members.size() + 1), 0644});
    }
    // Any payload that fails to write ends the whole build with that error.
    auto payload_bytes = host::flatpkg::write_cpio_gzip(payload);
    if (!payload_bytes) return std::unexpected(payload_bytes.error());
    // The folder member comes before its PackageInfo and Payload files.
    members.push_back({component_pkg, Member::Kind::Directory, "", 0755});
    members.push_back({component_pkg + "/PackageInfo", Member::Kind::File,
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" + id +
                           "\" version=\"" + version + "\" install-location=\"" + c.location + "\" auth=\"root\"/>\n",
                       0644});
    members.push_back({component_pkg + "/Payload", Member::Kind::File, *payload_bytes, 0644});
  }
  distribution += "</installer-gui-script>\n";
  // Distribution goes in at the front only now, once every choice and pkg-ref has been appended to
  // it.
  members.insert(members.begin(), Member{"Distribution", Member::Kind::File, distribution, 0644});
  if (identity) {
    // The signature covers the manifest of Distribution and every sub-package, but not the
    // _CodeSignature members that follow.
    auto signature = host::codesign::sign_data(host::flatpkg::manifest(members), identity->certificate, identity->key);
    if (!signature) return std::unexpected(signature.error());
    members.push_back({"_CodeSignature", Member::Kind::Directory, "", 0755});
    members.push_back({host::flatpkg::SIGNATURE_MEMBER, Member::Kind::File, *signature, 0644});
  }
  return host::flatpkg::write_xar(members);
}

}  // namespace pkgfixture
