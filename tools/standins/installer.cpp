// installer stand-in: "installer [-applyChoiceChangesXML FILE] -pkg PKG -target /" installs a flat
// package's selected choices into the host root.
#include "standin.hpp"

#include "package.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // The whole file is parsed from memory. When the bytes do not parse, root stays null and the
  // file counts as unreadable.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  // Frees the parsed tree on every return below, including the early rejections.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  // The file must be an array of dictionaries. A single malformed item rejects the whole file
  // rather than being skipped.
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
    // Items for attributes other than "selected" are ignored, not errors.
    if (attr != "selected") continue;
    uint8_t on = 0;
    // A setting may be a boolean or an unsigned integer, where 0 is off and 1 or 7 is on. Any
    // other type leaves the choice unselected.
    if (plist_get_node_type(setting) == PLIST_BOOLEAN) plist_get_bool_val(setting, &on);
    else if (plist_get_node_type(setting) == PLIST_UINT) {
      uint64_t v = 0;
      plist_get_uint_val(setting, &v);
      on = v != 0;
    }
    // When an identifier appears twice, its last item wins.
    changes[key] = on != 0;
  }
  return changes;
}

int installer_main(const std::vector<std::string>& args) {
  std::string choices_file, package, target;
  // Options are read as flag/value pairs. The loop never reads past the end, so a lone trailing
  // argument is left for the odd-count check below. For example, ["-pkg", "a.pkg", "-target"]
  // handles only the first pair and then fails on size 3.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "-applyChoiceChangesXML") choices_file = args[i + 1];
    else if (args[i] == "-pkg" || args[i] == "-package") package = args[i + 1];
    else if (args[i] == "-target" || args[i] == "-tgt") target = args[i + 1];
    else return fail("unknown option " + args[i]);
  }
  if (args.size() % 2 != 0 || package.empty() || target.empty())
    return fail("usage: installer [-applyChoiceChangesXML FILE] -pkg PKG -target /");
  // Only the root target is accepted.
  if (target != "/") return fail("the target " + target + " is not available");

  auto opened = standin::open_package(package);
  if (!opened) return fail(opened.error());
  // Without a choices file the map stays empty and is passed on as it is.
  std::map<std::string, bool> changes;
  if (!choices_file.empty()) {
    auto read = read_choice_changes(choices_file);
    if (!read) return fail("the choice changes file " + choices_file + " could not be read");
    changes = *read;
  }
  std::printf("installer: Package name is %s\n", opened->distribution.title.c_str());
  std::printf("installer: Installing at base path /\n");
  // Both the package's choices and the changes read above decide what is installed.
  if (auto done = standin::install_choices(*opened, changes); !done) return fail(done.error());
  std::printf("installer: The install was successful.\n");
  return 0;
}

}  // namespace

KELVO_STANDIN("installer", installer_main);
