// The asset scheme: the page and every resource it loads, served from the embedded table under
// the secure scheme "tesk" with their content type and the page's policy.
#include "host/webview/app_impl.hpp"
#include "host/webview/glib_ptr.hpp"

namespace host::webview::detail {
namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const GCharPtr unescaped(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
  std::string path = unescaped ? unescaped.get() : "";
  if (path.empty() || path == "/") path = "/index.html";

  auto body = app->assets.load(path);
  const bool found = body.has_value();
  std::string bytes = found ? std::move(*body) : std::string();
  // WebKit discards the response's content type once headers are set, so it goes in the headers.
  const std::string type = found ? content_type(path, bytes) : "text/plain; charset=utf-8";

  const GOwned<GBytes, g_bytes_unref> copy(g_bytes_new(bytes.data(), bytes.size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(copy.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", app->policy.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(bytes.size()).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, AppImpl* app) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, asset_scheme, serve_asset, app, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
}

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(asset_origin) + "/");
}

}  // namespace host::webview::detail
