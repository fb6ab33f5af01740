/*
 * Configures one libcurl easy handle for the service: HTTPS only, redirects included, verified
 * against the compiled-in roots alone.
 */
#include "host/net/https.hpp"

#include <string>

namespace api {

void use_service_https(CURL* easy) {
  // libcurl copies the blob's description and the strings; the certificates themselves are static.
  curl_blob roots{const_cast<char*>(ROOT_CERTIFICATES.data()), ROOT_CERTIFICATES.size(), CURL_BLOB_NOCOPY};
  // USER_AGENT is a string_view and need not end in a NUL, so it is copied to get a C string.
  const std::string agent(USER_AGENT);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  // Clearing CAPATH leaves no system certificate folder beside the blob.
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

}  // namespace api
