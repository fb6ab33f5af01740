// What every HTTPS transfer to the maker's web service shares, in the application's client and in
// the update framework alike: the compiled-in root certificates and User-Agent (generated at build
// time), and the settings that keep a transfer on HTTPS with only those roots.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace api {

extern const std::string_view ROOT_CERTIFICATES;
extern const std::string_view USER_AGENT;

// Sets the User-Agent, redirects (at most 10, HTTPS only), no signals, and peer and host
// verification against the compiled-in roots alone (no CA file or folder of the system).
void use_service_https(CURL* easy);

}  // namespace api
