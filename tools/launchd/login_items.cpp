// kelvo-login-items: the host's stand-in for System Settings > Login Items, where a person approves
// the launch daemons an application registered.
//   kelvo-login-items                   a window listing the background items, each with an Allow
//                                       switch (what "open System Settings at Login Items" shows);
//                                       started again, it raises the open window; it follows the
//                                       registry, so a registration or an approval made elsewhere
//                                       (the application, a terminal) shows while it is open
//   kelvo-login-items list
//   kelvo-login-items approve NAME.plist
//   kelvo-login-items disapprove NAME.plist
#include "host/services/services.hpp"
#include "host/system.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace {

struct LoginItems;

struct Row {
  LoginItems* items = nullptr;
  std::string plist_name;
  GtkWidget* status = nullptr;
};

// The registrations as the window shows them, to tell a change of the registry from a rewrite.
using Shown = std::vector<std::tuple<std::string, std::string, bool>>;  // plist, bundle, approved

Shown registered_items() {
  Shown shown;
  for (const auto& item : host::services::registrations())
    if (item.registered) shown.emplace_back(item.plist_name, item.bundle.string(), item.approved);
  return shown;
}

// The window: one row per registered background item, its Allow switch giving the approval. It is
// one window, as System Settings is one application: a second start (opening Login Items again)
// hands over to the running one, which reads the list afresh and raises its window.
struct LoginItems {
  GtkWidget* window = nullptr;
  GtkWidget* list = nullptr;
  GFileMonitor* monitor = nullptr;
  std::vector<std::unique_ptr<Row>> rows;
  Shown shown;
};

void on_allow(GObject* toggle, GParamSpec*, gpointer data) {
  auto* row = static_cast<Row*>(data);
  const bool allowed = gtk_switch_get_active(GTK_SWITCH(toggle));
  auto done = host::services::set_approved(row->plist_name, allowed);
  if (!done) {
    gtk_label_set_text(GTK_LABEL(row->status), done.error().c_str());
    g_signal_handlers_block_by_func(toggle, reinterpret_cast<gpointer>(on_allow), data);
    gtk_switch_set_active(GTK_SWITCH(toggle), !allowed);
    g_signal_handlers_unblock_by_func(toggle, reinterpret_cast<gpointer>(on_allow), data);
    return;
  }
  gtk_label_set_text(GTK_LABEL(row->status), allowed ? "Allowed" : "Not allowed");
  // The registry now says what the window shows: its change notice needs no new list.
  for (auto& [plist, bundle, approved] : row->items->shown)
    if (plist == row->plist_name) approved = allowed;
}

GtkWidget* label(const std::string& text, const char* style = nullptr) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  if (style != nullptr) gtk_style_context_add_class(gtk_widget_get_style_context(widget), style);
  return widget;
}

void fill(LoginItems& items) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(items.list));
  for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  items.rows.clear();
  items.shown = registered_items();
  for (const auto& [plist_name, bundle, approved] : items.shown) {
    auto row = std::make_unique<Row>();
    row->items = &items;
    row->plist_name = plist_name;
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(line), 8);
    GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    const std::string app = std::filesystem::path(bundle).stem().string();
    gtk_box_pack_start(GTK_BOX(text), label(app.empty() ? plist_name : app), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(text), label(plist_name, "dim-label"), FALSE, FALSE, 0);
    row->status = label(approved ? "Allowed" : "Not allowed", "dim-label");
    gtk_box_pack_start(GTK_BOX(text), row->status, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(line), text, TRUE, TRUE, 0);
    GtkWidget* allow = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(allow), approved ? TRUE : FALSE);
    gtk_widget_set_valign(allow, GTK_ALIGN_CENTER);
    gtk_widget_set_tooltip_text(allow, "Allow");
    atk_object_set_name(gtk_widget_get_accessible(allow), ("Allow " + plist_name).c_str());
    g_signal_connect(allow, "notify::active", G_CALLBACK(on_allow), row.get());
    gtk_box_pack_end(GTK_BOX(line), allow, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(line), label("Allow"), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(items.list), line);
    items.rows.push_back(std::move(row));
  }
  if (items.rows.empty()) gtk_container_add(GTK_CONTAINER(items.list), label("No background items.", "dim-label"));
  gtk_widget_show_all(items.list);
}

// A registration or approval made elsewhere (the application registering its daemon, a terminal's
// "approve") rewrites a record of the registry folder: the list is read again when it differs from
// what the window shows.
void on_registry_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  auto& items = *static_cast<LoginItems*>(data);
  if (registered_items() != items.shown) fill(items);
}

void watch_registry(LoginItems& items) {
  // The folder exists from the first registration on; made here, it can be watched before that.
  std::error_code ec;
  std::filesystem::create_directories(host::services::registry_folder(), ec);
  GFile* folder = g_file_new_for_path(host::services::registry_folder().c_str());
  items.monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(folder);
  if (items.monitor != nullptr) g_signal_connect(items.monitor, "changed", G_CALLBACK(on_registry_changed), &items);
}

void on_activate(GtkApplication* application, gpointer data) {
  auto& items = *static_cast<LoginItems*>(data);
  if (items.window == nullptr) {
    items.window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(items.window), "Login Items");
    gtk_window_set_default_size(GTK_WINDOW(items.window), 520, -1);
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(page), 18);
    gtk_container_add(GTK_CONTAINER(items.window), page);
    GtkWidget* heading = label("Allow in the Background");
    gtk_label_set_markup(GTK_LABEL(heading), "<b>Allow in the Background</b>");
    gtk_box_pack_start(GTK_BOX(page), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page),
                       label("Background items run tasks for applications. An item runs only once you allow it.",
                             "dim-label"),
                       FALSE, FALSE, 0);
    items.list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(items.list), GTK_SELECTION_NONE);
    gtk_box_pack_start(GTK_BOX(page), items.list, FALSE, FALSE, 6);
    gtk_widget_show_all(items.window);
    watch_registry(items);
  }
  fill(items);
  gtk_window_present(GTK_WINDOW(items.window));
}

// One window per host root (each sandbox is a machine of its own): the application's identifier
// carries a digest (FNV-1a) of the root's path.
std::string application_id() {
  std::uint64_t digest = 14695981039346656037ull;
  for (unsigned char c : host::root().string()) digest = (digest ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return std::string("com.kelvoaudio.standin.LoginItems.root") + hex;
}

int show_window(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kelvo-login-items: no display for the Login Items window\n");
    return 1;
  }
  LoginItems items;
  GtkApplication* application = gtk_application_new(application_id().c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &items);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (items.monitor != nullptr) g_object_unref(items.monitor);
  g_object_unref(application);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return show_window(argc, argv);
  if (args.size() == 1 && args[0] == "list") {
    for (const auto& r : host::services::registrations())
      std::printf("%s\t%s\t%s\n", r.plist_name.c_str(),
                  !r.registered ? "not registered" : r.approved ? "enabled" : "requires approval", r.bundle.c_str());
    return 0;
  }
  if (args.size() == 2 && (args[0] == "approve" || args[0] == "disapprove")) {
    auto done = host::services::set_approved(args[1], args[0] == "approve");
    if (!done) {
      std::fprintf(stderr, "kelvo-login-items: %s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: kelvo-login-items [list | approve NAME | disapprove NAME]\n");
  return 64;
}
