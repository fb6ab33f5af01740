// /usr/bin/osascript for the two scripts the application sends, and nothing else:
//  - the folder chooser: prints the chosen folder's POSIX path, or fails as a cancelled dialog;
//  - the removal with administrator rights: after the user allows it, does what the script's shell
//    does, in this process and without a shell: for each pair of arguments (a bundle path taken
//    literally, the identity of its folder) it enters the folder, goes on only when it is the same
//    folder, and removes the bundle there (a symbolic link is removed itself, not its target; a
//    missing bundle is no error). Paths outside the host root are refused and then nothing is
//    removed. A bundle is first renamed to a hidden sibling and then deleted, so a removal killed
//    midway leaves a hidden entry, never half a bundle under its name; the next removal clears what
//    such a killed run left in each folder it enters (only entries whose owner has ended).
// Where a person answers (the folder dialog, the password dialog), a GTK dialog is shown; tests
// put an answer file under the host root instead (see recorded_answer below).
#include "host/beneath.hpp"
#include "host/system.hpp"
#include "standin.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHOOSE_FOLDER =
    R"(POSIX path of (choose folder with prompt "Choose a Kelvo Audio folder"))";

constexpr std::string_view ADMIN_REMOVAL =
    "on run argv\n"
    R"script(set removeCommand to "/bin/sh -c 'while [ $# -ge 2 ]; do cd -P -- \"${1%/*}\" && [ \"$(/usr/bin/stat -f %d:%i .)\" = \"$2\" ] && /bin/rm -rf -- \"${1##*/}\" || exit 1; shift 2; done' sh")script"
    "\n"
    "repeat with itemPath in argv\n"
    "set removeCommand to removeCommand & \" \" & quoted form of itemPath\n"
    "end repeat\n"
    "do shell script removeCommand with administrator privileges\n"
    "end run";

constexpr std::string_view USER_CANCELED = "execution error: User canceled. (-128)";
// What osascript reports for a shell command that ends with a non-zero status and says nothing.
constexpr std::string_view SILENT_FAILURE = "execution error: The command exited with a non-zero status. (1)";

// The answers tests give instead of a person, in
// "<host root>/private/var/db/kelvo-standin/osascript-answers.json":
//   {"chooseFolder": "<text printed as the chosen folder>" or null (cancel),
//    "administrator": true (allow) or false (cancel)}
// A missing key means a person answers through a dialog.
std::optional<nlohmann::json> recorded_answer(const char* key) {
  auto answers = standin::answers("osascript");
  if (!answers || !answers->contains(key)) return std::nullopt;
  return (*answers)[key];
}

int cancelled() {
  std::fprintf(stderr, "%s\n", USER_CANCELED.data());
  return 1;
}

std::optional<std::string> ask_folder() {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Choose a Kelvo Audio folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

bool ask_administrator(const std::vector<std::string>& paths) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  std::string detail = "These items will be removed with administrator rights:";
  for (const auto& p : paths) detail += "\n" + p;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_OK_CANCEL,
                                             "osascript wants to make changes.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  const bool allowed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return allowed;
}

int choose_folder() {
  std::optional<std::string> chosen;
  if (auto answer = recorded_answer("chooseFolder")) {
    if (answer->is_string()) chosen = answer->get<std::string>();
  } else if (auto picked = ask_folder()) {
    // A POSIX path of a folder ends with a slash.
    chosen = picked->ends_with('/') ? *picked : *picked + "/";
  }
  if (!chosen) return cancelled();
  std::printf("%s\n", chosen->c_str());
  return 0;
}

// The entry `text` names when it lies inside the host root: absolute, inside the root once "." and ".."
// are resolved as text, and with parents that stay inside the root when their symbolic links are
// followed. The entry itself is not followed: a link is removed, not its target.
std::optional<fs::path> removal_target(const std::string& text) {
  fs::path path = fs::path(text).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();  // "dir/" names dir
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(host::root(), ec);
  if (ec) return std::nullopt;
  const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path relative = parent.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return path;
}

// One pair of the removal script's arguments: a bundle path and the identity ("<device>:<inode>") of
// the folder the caller found it in.
struct Removal {
  fs::path path;
  std::string folder_identity;
};

// What the script's shell does for one pair: enters the bundle's folder, goes on only when it is the
// folder the caller checked (same device and inode), and removes the bundle by its name there, as
// "rm -rf" does (a link is removed itself, a missing bundle is no error). Everything happens beneath
// the descriptor of the folder entered, so a link swapped in at its path afterwards changes nothing.
// The hidden entries of killed removals in that folder go first, once per folder (`swept` holds the
// identities of the folders already cleared).
// Returns the shell's exit status, having written to standard error what the shell would report.
int remove_in_checked_folder(const Removal& removal, std::set<std::string>& swept) {
  const fs::path folder = removal.path.parent_path();
  const host::UniqueFd entered(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entered) {
    std::fprintf(stderr, "execution error: sh: line 0: cd: %s: %s (1)\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string entered_identity = host::file_identity(entered.get());
  if (entered_identity.empty() || entered_identity != removal.folder_identity) {
    std::fprintf(stderr, "%s\n", SILENT_FAILURE.data());
    return 1;
  }
  if (swept.insert(entered_identity).second) host::sweep_hidden_siblings(entered.get());
  if (auto removed = host::remove_whole(entered.get(), removal.path.filename().string()); !removed && removed.error() != ENOENT) {
    std::fprintf(stderr, "execution error: rm: %s: %s (1)\n", removal.path.c_str(), std::strerror(removed.error()));
    return 1;
  }
  return 0;
}

int remove_with_administrator_rights(const std::vector<std::string>& args) {
  // The script takes the arguments two by two; a last one without its pair is not used.
  std::vector<Removal> removals;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    auto target = removal_target(args[i]);
    if (!target) {
      std::fprintf(stderr, "execution error: %s is outside the host root. (1)\n", args[i].c_str());
      return 1;
    }
    removals.push_back({*target, args[i + 1]});
  }
  bool allowed = false;
  if (auto answer = recorded_answer("administrator")) {
    allowed = answer->is_boolean() && answer->get<bool>();
  } else {
    std::vector<std::string> paths;
    for (const auto& removal : removals) paths.push_back(removal.path);
    allowed = ask_administrator(paths);
  }
  if (!allowed) return cancelled();
  // The shell stops at the first pair that fails; what was removed before stays removed.
  std::set<std::string> swept;
  for (const auto& removal : removals) {
    if (const int status = remove_in_checked_folder(removal, swept); status != 0) return status;
  }
  return 0;
}

int osascript_main(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "-e") {
    if (args.size() == 2 && args[1] == CHOOSE_FOLDER) return choose_folder();
    if (args[1] == ADMIN_REMOVAL) {
      return remove_with_administrator_rights({args.begin() + 2, args.end()});
    }
  }
  std::fprintf(stderr, "osascript: this stand-in runs only the application's own scripts\n");
  return 1;
}

}  // namespace

KELVO_STANDIN("osascript", osascript_main);
