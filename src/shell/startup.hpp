// The application context as the framework takes it, assembled from the compiled-in configuration
// and the embedded asset table. Called once, on the start-up thread.
#pragma once

#include "context/context.hpp"
#include "host/webview/webview.hpp"
#include "shell/shell.hpp"

namespace app {

host::webview::result<host::webview::Context> run_inner(const context::AssetTable& assets);

// Sends events to every window of the running application.
Emit emitter(const host::webview::App& app);

}  // namespace app
