// installer stand-in: "installer [-applyChoiceChangesXML FILE] -pkg PKG -target /" installs a flat
// package's selected choices into the host root.
#include "standin.hpp"

#include "host/flatpkg/flatpkg.hpp"
#include "host/system.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using host::flatpkg::Member;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "installer: Error - %s\n", message.c_str());
  return 1;
}

// choiceIdentifier -> selected, from a choice-changes property list.
std::optional<std::map<std::string, bool>> read_choice_changes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_ARRAY) return std::nullopt;
  std::map<std::string, bool> changes;
  for (uint32_t i = 0; i < plist_array_get_size(root); ++i) {
    plist_t item = plist_array_get_item(root, i);
    if (plist_get_node_type(item) != PLIST_DICT) return std::nullopt;
    plist_t id = plist_dict_get_item(item, "choiceIdentifier");
    plist_t attribute = plist_dict_get_item(item, "choiceAttribute");
    plist_t setting = plist_dict_get_item(item, "attributeSetting");
    if (!id || !attribute || !setting || plist_get_node_type(id) != PLIST_STRING ||
        plist_get_node_type(attribute) != PLIST_STRING)
      return std::nullopt;
    char* id_text = nullptr;
    char* attribute_text = nullptr;
    plist_get_string_val(id, &id_text);
    plist_get_string_val(attribute, &attribute_text);
    std::string key = id_text ? id_text : "";
    std::string attr = attribute_text ? attribute_text : "";
    std::free(id_text);
    std::free(attribute_text);
    if (attr != "selected") continue;
    uint8_t on = 0;
    if (plist_get_node_type(setting) == PLIST_BOOLEAN) plist_get_bool_val(setting, &on);
    else if (plist_get_node_type(setting) == PLIST_UINT) {
      uint64_t v = 0;
      plist_get_uint_val(setting, &v);
      on = v != 0;
    }
    changes[key] = on != 0;
  }
  return changes;
}

int installer_main(const std::vector<std::string>& args) {
  std::string choices_file, package, target;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "-applyChoiceChangesXML") choices_file = args[i + 1];
    else if (args[i] == "-pkg" || args[i] == "-package") package = args[i + 1];
    else if (args[i] == "-target" || args[i] == "-tgt") target = args[i + 1];
    else return fail("unknown option " + args[i]);
  }
  if (args.size() % 2 != 0 || package.empty() || target.empty())
    return fail("usage: installer [-applyChoiceChangesXML FILE] -pkg PKG -target /");
  if (target != "/") return fail("the target " + target + " is not available");

  auto members = host::flatpkg::read_archive_file(package);
  if (!members) return fail("the package " + package + " could not be read: " + members.error());
  // A signed package must carry an intact signature; an unsigned one installs as on the real system.
  if (host::flatpkg::check_signature(*members).state == host::flatpkg::SignatureState::Invalid)
    return fail("the package " + package + " is damaged or its signature is invalid");
  std::map<std::string, const Member*> by_path;
  for (const Member& m : *members) by_path[m.path] = &m;
  auto distribution = by_path.find("Distribution");
  if (distribution == by_path.end()) return fail("the package has no Distribution");
  auto parsed = host::flatpkg::parse_distribution(distribution->second->data);
  if (!parsed) return fail(parsed.error());

  std::map<std::string, bool> changes;
  if (!choices_file.empty()) {
    auto read = read_choice_changes(choices_file);
    if (!read) return fail("the choice changes file " + choices_file + " could not be read");
    changes = *read;
  }
  std::printf("installer: Package name is %s\n", parsed->title.c_str());
  std::printf("installer: Installing at base path /\n");
  std::map<std::string, std::string> files(parsed->package_files.begin(), parsed->package_files.end());
  for (const auto& choice : parsed->choices) {
    bool selected = choice.start_selected;
    if (auto change = changes.find(choice.id); change != changes.end()) selected = change->second;
    if (!selected) continue;
    for (const auto& ref : choice.package_refs) {
      auto file = files.find(ref);
      if (file == files.end()) return fail("the package reference " + ref + " is missing");
      auto info = by_path.find(file->second + "/PackageInfo");
      auto payload = by_path.find(file->second + "/Payload");
      if (info == by_path.end() || payload == by_path.end()) return fail("the component " + file->second + " is incomplete");
      auto location = host::flatpkg::install_location(info->second->data);
      if (!location) return fail(location.error());
      auto content = host::flatpkg::read_archive(payload->second->data);
      if (!content) return fail("the payload of " + file->second + " is damaged: " + content.error());
      if (auto done = host::flatpkg::extract(*content, host::system_path(*location)); !done) return fail(done.error());
    }
  }
  std::printf("installer: The install was successful.\n");
  return 0;
}

}  // namespace

KELVO_STANDIN("installer", installer_main);
