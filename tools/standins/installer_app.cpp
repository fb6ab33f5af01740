// The Installer application on one package. On a desktop, a small GTK window shows the package's
// title and its choices as check boxes with Install and Cancel. In tests an answer file under the
// host root decides instead, "<root>/private/var/db/kelvo-standin/installer-answers.json":
//   {"action": "install"}                      every choice installed
//   {"action": "install", "choices": ["au"]}   only these (a choice identifier, or its short form
//                                              without "choice_": "au", "vst3")
//   {"action": "cancel"}                       the user quits without installing
// Installing is what the `installer` tool does with the same choices.
#include "installer_app.hpp"

#include "host/beneath.hpp"

#include "package.hpp"
#include "standin.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace standin {
namespace {

// What the check box of a choice says.
std::string choice_label(const std::string& id) {
  if (id == "choice_au") return "Audio Unit";
  if (id == "choice_vst3") return "VST3";
  if (id == "choice_standalone") return "Standalone application";
  return id;
}

bool named(const nlohmann::json& names, const std::string& id) {
  for (const auto& name : names) {
    if (name.is_string() && (name == id || "choice_" + name.get<std::string>() == id)) return true;
  }
  return false;
}

// The user's answer: which choices to install, or nothing when the Installer is quit.
std::optional<std::map<std::string, bool>> recorded_choices(const nlohmann::json& answer, const Package& package) {
  if (answer.value("action", "") != "install") return std::nullopt;
  std::map<std::string, bool> chosen;
  for (const auto& choice : package.distribution.choices)
    chosen[choice.id] = !answer.contains("choices") || named(answer["choices"], choice.id);
  return chosen;
}

std::optional<std::map<std::string, bool>> ask_choices(const Package& package) {
  const std::string title = package.distribution.title;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(("Install " + title).c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Install", GTK_RESPONSE_ACCEPT, nullptr);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 16);
  gtk_box_set_spacing(GTK_BOX(area), 8);
  GtkWidget* heading = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", title.c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_box_pack_start(GTK_BOX(area), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), gtk_label_new("Choose what to install:"), FALSE, FALSE, 0);
  std::vector<std::pair<std::string, GtkWidget*>> boxes;
  for (const auto& choice : package.distribution.choices) {
    GtkWidget* box = gtk_check_button_new_with_label(choice_label(choice.id).c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), choice.start_selected);
    gtk_box_pack_start(GTK_BOX(area), box, FALSE, FALSE, 0);
    boxes.emplace_back(choice.id, box);
  }
  gtk_widget_show_all(dialog);
  std::optional<std::map<std::string, bool>> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    for (const auto& [id, box] : boxes) (*chosen)[id] = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box));
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void show_failure(const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "The installation failed.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

int run_installer_app(const std::string& path) {
  auto answer = answers("installer");
  const bool windowed = !answer && has_desktop() && gtk_init_check(nullptr, nullptr);
  if (!answer && !windowed) {
    std::fprintf(stderr, "Installer: no desktop to show the Installer on\n");
    return 1;
  }
  // Whatever an Installer killed part way left in the install folders goes before this one starts,
  // whether or not the user installs anything now.
  host::sweep_install_folders();
  auto package = open_package(path);
  if (!package) {
    // The real Installer reports this in a window and quits when the user closes it.
    std::fprintf(stderr, "Installer: %s\n", package.error().c_str());
    if (windowed) show_failure(package.error());
    return 0;
  }
  auto chosen = windowed ? ask_choices(*package) : recorded_choices(*answer, *package);
  if (!chosen) return 0;
  if (auto done = install_choices(*package, *chosen); !done) {
    std::fprintf(stderr, "Installer: %s\n", done.error().c_str());
    if (windowed) show_failure(done.error());
  }
  return 0;
}

}  // namespace standin
