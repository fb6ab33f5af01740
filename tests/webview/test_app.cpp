// A small application on the web-view framework, driven by the end-to-end tests: a few commands
// answering synchronously and from other threads, events, launch links and a second launch.
//
// Environment: KELVO_WEBVIEW_TEST_READY names a file written once the setup hook has run;
// KELVO_WEBVIEW_TEST_SECOND names a file to which each second launch appends one JSON line
// {args, cwd}; KELVO_WEBVIEW_TEST_OPENED names a file to which each notification of links opened
// by the system appends its payload; KELVO_WEBVIEW_TEST_EXIT names a file that gets one line per
// exit event; KELVO_WEBVIEW_TEST_LOADED names a file that gets one line each time the page's
// bundle has started and called in; KELVO_WEBVIEW_TEST_STARTED names a file that gets the process id
// of each instance once its setup hook has run.
// A second launch whose first argument is "--relaunch" makes the running instance start its
// successor (as an update does: this program again, once this process has ended) and quit.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/relaunch.hpp"
#include "host/webview/webview.hpp"

namespace wv = host::webview;

wv::AssetTable fixture_assets();

namespace {

struct TestState {
  std::atomic<bool> setup_done{false};
  // Values given to "record", in order (main thread only).
  std::vector<wv::json> records;
};

void append_line(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

wv::Context fixture_context() {
  wv::Config config;
  config.product_name = "Web-view Test";
  config.version = "1.2.3";
  config.identifier = "com.kelvoaudio.tesk.webviewtest";
  wv::WindowConfig window;
  window.title = "Web-view Test";
  window.width = 1100;
  window.height = 780;
  window.min_width = 780;
  window.min_height = 580;
  window.hidden_title = true;
  window.overlay_title_bar = true;
  config.windows.push_back(window);
  config.csp = "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; "
               "font-src 'self'; connect-src 'self'";
  auto grant = wv::default_capability("main");
  grant.commands.insert(std::string(wv::commands::window_start_dragging));
  config.capabilities.push_back(grant);
  config.deep_link_schemes = {"kelvotesk"};
  return {std::move(config), fixture_assets()};
}

bool handle(const wv::Invoke& invoke) {
  const auto& name = invoke.command();
  if (name == "echo") {
    auto value = wv::arg<wv::json>(invoke, "value");
    invoke.answer(value ? wv::result<wv::json>(*value) : std::unexpected(value.error()));
    return true;
  }
  if (name == "fail") {
    auto message = wv::arg<std::string>(invoke, "message");
    invoke.reject(message ? *message : message.error());
    return true;
  }
  if (name == "add_later") {
    // Answered from another thread, as an asynchronous command is.
    std::thread([invoke] {
      auto a = wv::arg<int>(invoke, "a");
      if (!a) return invoke.reject(a.error());
      auto b = wv::arg<int>(invoke, "b");
      if (!b) return invoke.reject(b.error());
      invoke.resolve(*a + *b);
    }).detach();
    return true;
  }
  if (name == "emit_later") {
    auto event = wv::arg<std::string>(invoke, "event");
    if (!event) {
      invoke.reject(event.error());
      return true;
    }
    const auto payload = wv::arg<wv::json>(invoke, "payload").value_or(nullptr);
    std::thread([invoke, event = *event, payload] {
      invoke.app().emit(event, payload);
      invoke.resolve(nullptr);
    }).detach();
    return true;
  }
  if (name == "page_loaded") {
    append_line("KELVO_WEBVIEW_TEST_LOADED", "loaded");
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "setup_done") {
    invoke.resolve(invoke.app().state<TestState>().setup_done.load());
    return true;
  }
  if (name == "record") {
    invoke.app().state<TestState>().records.push_back(wv::arg<wv::json>(invoke, "value").value_or(nullptr));
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "recorded") {
    invoke.resolve(invoke.app().state<TestState>().records);
    return true;
  }
  if (name == "launch_links") {
    auto links = invoke.app().deep_link_current();
    invoke.resolve(links ? wv::json(*links) : wv::json(nullptr));
    return true;
  }
  return false;
}

}  // namespace

int main() {
  auto state = std::make_shared<TestState>();
  wv::Builder builder;
  builder
      .single_instance([](const wv::App& app, std::vector<std::string> args, std::string cwd) {
        if (auto window = app.window("main")) {
          window->unminimize();
          window->show();
          window->set_focus();
        }
        append_line("KELVO_WEBVIEW_TEST_SECOND", wv::json{{"args", args}, {"cwd", cwd}}.dump());
        if (args.size() > 1 && args[1] == "--relaunch") {
          if (auto started = host::relaunch_after_exit(std::filesystem::read_symlink("/proc/self/exe")); !started) {
            std::fprintf(stderr, "the successor could not be started: %s\n", started.error().c_str());
            return;
          }
          app.exit(0);
        }
      })
      .deep_link()
      .manage(state)
      .setup([](wv::App& app) -> wv::result<void> {
        app.state<TestState>().setup_done = true;
        app.on_open_url([](std::string payload) { append_line("KELVO_WEBVIEW_TEST_OPENED", payload); });
        append_line("KELVO_WEBVIEW_TEST_READY", "ready");
        append_line("KELVO_WEBVIEW_TEST_STARTED", std::to_string(::getpid()));
        return {};
      })
      .invoke_handler(handle);
  auto application = builder.build(fixture_context());
  if (!application) {
    std::fprintf(stderr, "error while building the test application: %s\n", application.error().c_str());
    return 101;
  }
  return application->run([](const wv::App&, wv::RunEvent event) {
    if (event == wv::RunEvent::Exit) append_line("KELVO_WEBVIEW_TEST_EXIT", "exit");
  });
}
