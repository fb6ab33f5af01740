// The application context as the framework takes it, assembled from the compiled-in configuration
// and the embedded asset table. Called once, on the start-up thread.
#pragma once

#include "context/context.hpp"
#include "host/webview/webview.hpp"
#include "installer/app_handle.hpp"
#include "shell/shell.hpp"

namespace app {

host::webview::result<host::webview::Context> run_inner(const context::AssetTable& assets);

// Sends events to every window of the running application.
Emit emitter(const host::webview::App& app);

// The handle the self-updater and the self-removal keep of the running application.
installer::AppHandle app_handle(const host::webview::App& app);

}  // namespace app
