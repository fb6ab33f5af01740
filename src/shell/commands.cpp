/*
 * Maps each command name the page may call to its body and answers through the invocation.
 * dispatch_command looks the name up in a static table. A synchronous body runs at once and
 * answers before dispatch returns. An asynchronous one is spawned as a detached run-time task that
 * answers when its coroutine finishes, with a thrown std::exception turned into an error answer.
 * Bodies decode their arguments first, and the first failure, from an argument or from the work,
 * becomes the error answer.
 */
#include "shell/commands.hpp"

#include "catalog/product_list.hpp"
#include "catalog/settings.hpp"
#include "installer/install.hpp"
#include "installer/install_service.hpp"
#include "installer/uninstall.hpp"
#include "shell/shell.hpp"
#include "shell/startup.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace app {
namespace {

namespace wv = host::webview;
using Answer = wv::result<json>;

// A command's body with its argument decoding: synchronous ones run on the calling (main)
// thread, asynchronous ones as a task of the run-time.
struct Command {
  std::string_view name;
  std::function<Answer(const wv::Invoke&)> run_sync;
  // Each table entry sets exactly one of run_sync and run_async; dispatch_command tests run_sync
  // first. run_async takes the invocation by value because the task outlives dispatch_command's
  // call.
  std::function<awaitable<Answer>(wv::Invoke)> run_async;
};

AppState& state_of(const wv::Invoke& invoke) { return invoke.app().state<AppState>(); }

// ---- Bodies' glue

awaitable<Answer> get_products_command(wv::Invoke invoke) {
  auto products = co_await get_products(state_of(invoke).web_service);
  if (!products) co_return std::unexpected(products.error());
  co_return json(json_reader::to_json(*products));
}

Answer get_settings_command(const wv::Invoke&) {
  auto text = write_settings(load_settings());
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

Answer save_settings_command(const wv::Invoke& invoke) {
  auto argument = wv::arg<json::object_t>(invoke, "settings");
  if (!argument) return std::unexpected(argument.error());
  // The settings are read by their own rules (every key optional, exact types).
  auto settings = read_settings(json(*argument).dump());
  // A rule failure inside the settings object is reported as an invalid "settings" argument of
  // this command, while a missing or wrongly typed object is already reported by arg.
  if (!settings) return std::unexpected(wv::invalid_args(invoke.command(), "settings", settings.error()));
  auto saved = save_settings(*settings);
  if (!saved) return std::unexpected(saved.error());
  return nullptr;
}

Answer open_external_command(const wv::Invoke& invoke) {
  auto link = wv::arg<std::string>(invoke, "url");
  if (!link) return std::unexpected(link.error());
  auto opened = open_external(*link);
  if (!opened) return std::unexpected(opened.error());
  return nullptr;
}

Answer choose_directory_command(const wv::Invoke&) {
  auto chosen = choose_directory();
  if (!chosen) return std::unexpected(chosen.error());
  // A cancelled dialog yields an empty choice, answered as null rather than as an error.
  if (!chosen->has_value()) return nullptr;
  return **chosen;
}

Answer install_service_status_command(const wv::Invoke&) {
  return json(installer::install_service_status());
}

Answer enable_install_service_command(const wv::Invoke&) {
  auto status = installer::enable_install_service();
  if (!status) return std::unexpected(status.error());
  return json(*status);
}

awaitable<Answer> mark_frontend_ready_command(wv::Invoke invoke) {
  co_await mark_frontend_ready(emitter(invoke.app()), state_of(invoke));
  co_return nullptr;
}

awaitable<Answer> handle_deep_link_command(wv::Invoke invoke) {
  auto link = wv::arg<std::string>(invoke, "url");
  if (!link) co_return std::unexpected(link.error());
  auto handled = co_await handle_deep_link(state_of(invoke), std::move(*link));
  if (!handled) co_return std::unexpected(handled.error());
  co_return *handled;
}

Answer operation_answer(const installer::OperationOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return json(json_reader::to_json(*outcome));
}

awaitable<Answer> install_product_command(wv::Invoke invoke) {
  auto product_id = wv::arg<std::string>(invoke, "productId");
  if (!product_id) co_return std::unexpected(product_id.error());
  AppState& state = state_of(invoke);
  // The operation is named before it is awaited, following the run-time's rule for co_await
  // temporaries under GCC 12.
  auto installing = installer::install_product(state.web_service, state.install_lock, std::move(*product_id));
  co_return operation_answer(co_await std::move(installing));
}

awaitable<Answer> uninstall_product_command(wv::Invoke invoke) {
  auto product_id = wv::arg<std::string>(invoke, "productId");
  if (!product_id) co_return std::unexpected(product_id.error());
  auto remove_everything = wv::arg<bool>(invoke, "removeEverything");
  if (!remove_everything) co_return std::unexpected(remove_everything.error());
  auto removing = installer::uninstall_product(state_of(invoke).install_lock, std::move(*product_id), *remove_everything);
  co_return operation_answer(co_await std::move(removing));
}

// Only commands whose bodies are part of this build are listed: any other name is refused by the
// framework as not found rather than answered with something the application cannot do.
const std::array<Command, 11>& table() {
  // Built once on first use and returned by reference, so the Command pointer handed to
  // run_async_command stays valid for the whole life of the task.
  static const std::array<Command, 11> commands = {{
      {"get_products", {}, get_products_command},
      {"get_settings", get_settings_command, {}},
      {"save_settings", save_settings_command, {}},
      {"mark_frontend_ready", {}, mark_frontend_ready_command},
      {"handle_deep_link", {}, handle_deep_link_command},
      {"install_product", {}, install_product_command},
      {"uninstall_product", {}, uninstall_product_command},
      {"install_service_status", install_service_status_command, {}},
      {"enable_install_service", enable_install_service_command, {}},
      {"open_external", open_external_command, {}},
      {"choose_directory", choose_directory_command, {}},
  }};
  return commands;
}

awaitable<void> run_async_command(const Command* command, wv::Invoke invoke) {
  Answer answer;
  try {
    // Whatever the body returns or throws as a std::exception, the invocation gets exactly one
    // answer below.
    answer = co_await command->run_async(invoke);
  } catch (const std::exception& failure) {
    answer = std::unexpected(std::string("The command failed unexpectedly: ") + failure.what());
  }
  invoke.answer(std::move(answer));
}

}  // namespace

bool dispatch_command(const wv::Invoke& invoke) {
  const auto& commands = table();
  // The first entry whose name equals the invoked command wins; a name that matches nothing makes
  // dispatch return false.
  const auto* found = std::find_if(commands.begin(), commands.end(), [&](const Command& c) {
    return c.name == invoke.command();
  });
  if (found == commands.end()) return false;
  if (found->run_sync) {
    invoke.answer(found->run_sync(invoke));
  } else {
    // The task is detached: dispatch_command returns true at once, and the answer comes later from
    // the task's own thread.
    Runtime::get().spawn(run_async_command(found, invoke));
  }
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : table()) names.push_back(c.name);
  return names;
}

}  // namespace app
