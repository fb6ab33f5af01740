// /usr/bin/osascript for the two scripts the application sends, and nothing else:
//  - the folder chooser: prints the chosen folder's POSIX path, or fails as a cancelled dialog;
//  - the removal with administrator rights: after the user allows it, runs "/bin/rm -rf" with
//    every path argument, as the script's shell command does.
// Where a person answers (the folder dialog, the password dialog), a GTK dialog is shown; tests
// put an answer file under the host root instead (see answer_file below).
#include "host/system.hpp"
#include "runtime/process.hpp"
#include "standin.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>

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

// The answers tests give instead of a person:
//   {"chooseFolder": "<text printed as the chosen folder>" or null (cancel),
//    "administrator": true (allow) or false (cancel)}
// A missing key means a person answers through a dialog.
std::filesystem::path answer_file() {
  return host::system_path("/private/var/db/kelvo-standin/osascript-answers.json");
}

std::optional<nlohmann::json> recorded_answer(const char* key) {
  std::ifstream in(answer_file());
  if (!in) return std::nullopt;
  auto answers = nlohmann::json::parse(in, nullptr, false);
  if (!answers.is_object() || !answers.contains(key)) return std::nullopt;
  return answers[key];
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

int remove_with_administrator_rights(const std::vector<std::string>& paths) {
  bool allowed = false;
  if (auto answer = recorded_answer("administrator")) {
    allowed = answer->is_boolean() && answer->get<bool>();
  } else {
    allowed = ask_administrator(paths);
  }
  if (!allowed) return cancelled();
  // The script's shell command: /bin/rm -rf followed by every path, each quoted as one word;
  // running rm with the paths as separate arguments is the same command without a shell.
  std::vector<std::string> words{"-rf"};
  words.insert(words.end(), paths.begin(), paths.end());
  auto ended = runtime::run_process_sync("/bin/rm", words, {.capture = false});
  if (!ended) {
    std::fprintf(stderr, "execution error: %s (1)\n", ended.error().c_str());
    return 1;
  }
  if (!ended->success()) {
    std::fprintf(stderr, "execution error: The removal failed. (%d)\n",
                 ended->status >= 0 ? ended->status : 1);
    return 1;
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
