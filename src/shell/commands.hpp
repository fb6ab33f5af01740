// The command table: every command the page may call by name, with its argument keys, whether it
// runs on the main thread or as a task of the run-time, and its body.
#pragma once

#include "host/webview/webview.hpp"

#include <string_view>
#include <vector>

namespace app {

// The framework's command handler. True when the name is one of the table's commands (whatever
// its arguments and its body answer); false lets the framework reject the call as not found.
bool dispatch_command(const host::webview::Invoke& invoke);

// The names in the table, in table order.
std::vector<std::string_view> command_names();

}  // namespace app
