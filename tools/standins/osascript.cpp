// /usr/bin/osascript for the two scripts the application sends, and nothing else:
//  - the folder chooser: prints the chosen folder's POSIX path, or fails as a cancelled dialog;
//  - the removal with administrator rights: after the user allows it, removes every path argument
//    as the script's "/bin/rm -rf" does, in this process and without a shell: each argument is one
//    path taken literally, a symbolic link is removed itself (not its target), a missing path is
//    no error. Paths outside the host root are refused and then nothing is removed.
// Where a person answers (the folder dialog, the password dialog), a GTK dialog is shown; tests
// put an answer file under the host root instead (see recorded_answer below).
#include "host/system.hpp"
#include "standin.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHOOSE_FOLDER =
    R"(POSIX path of (choose folder with prompt "Choose a Kelvo Audio folder"))";

constexpr std::string_view ADMIN_REMOVAL =
    "on run argv\n"
    "set removeCommand to \"/bin/rm -rf\"\n"
    "repeat with itemPath in argv\n"
    "set removeCommand to removeCommand & \" \" & quoted form of itemPath\n"
    "end repeat\n"
    "do shell script removeCommand with administrator privileges\n"
    "end run";

constexpr std::string_view USER_CANCELED = "execution error: User canceled. (-128)";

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

int remove_with_administrator_rights(const std::vector<std::string>& paths) {
  std::vector<fs::path> targets;
  for (const auto& path : paths) {
    auto target = removal_target(path);
    if (!target) {
      std::fprintf(stderr, "execution error: %s is outside the host root. (1)\n", path.c_str());
      return 1;
    }
    targets.push_back(*target);
  }
  bool allowed = false;
  if (auto answer = recorded_answer("administrator")) {
    allowed = answer->is_boolean() && answer->get<bool>();
  } else {
    allowed = ask_administrator(paths);
  }
  if (!allowed) return cancelled();
  // As "rm -rf": every path is tried; a failure is reported and the others are still removed.
  int status = 0;
  for (const auto& target : targets) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) {
      std::fprintf(stderr, "execution error: rm: %s: %s (1)\n", target.c_str(), ec.message().c_str());
      status = 1;
    }
  }
  return status;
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
