// The baseline of the start-up benchmark: the least a WebKitGTK program does to show a static
// page whose script calls back into the program once. When the call arrives it appends a line to
// the file named by KELVO_BENCH_LOADED, or, when KELVO_BENCH_RECORDER names a program, starts that
// program with the argument "loaded" (as the application's answer reaches the same recorder
// through its "open" tool), so both arms of bench/startup record the same way.
#include <spawn.h>

#include <cstdlib>
#include <fstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>minimal</title></head>
<body><p>static page</p>
<script>window.webkit.messageHandlers.loaded.postMessage('loaded');</script>
</body></html>)HTML";

extern "C" char** environ;

void on_loaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  if (const char* path = std::getenv("KELVO_BENCH_LOADED")) std::ofstream(path, std::ios::app) << "loaded\n";
  if (const char* recorder = std::getenv("KELVO_BENCH_RECORDER")) {
    char* argv[] = {const_cast<char*>(recorder), const_cast<char*>("loaded"), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, recorder, nullptr, nullptr, argv, environ);  // reaped by nobody: the bench ends the program
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 780);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::loaded", G_CALLBACK(on_loaded), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "loaded");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
