# The web-service client and the product list built on it (included by this folder's
# CMakeLists.txt). The client is libcurl driven by Boost.Asio,
# with its root certificates and the service's address compiled in. The production build trusts
# Debian's CA bundle and names the maker's service; the development build trusts only the
# development CA made for the local stand-in and names the stand-in's fixed port.
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)  # the streamed download tunes curl's OpenSSL context
include(KelvoServiceCa)

if(KELVO_PRODUCTION)
  set(KELVO_API_ROOTS_FILE /etc/ssl/certs/ca-certificates.crt)
  set(KELVO_API_BASE_URL "https://api.kelvoaudio.com/v1")
  target_compile_definitions(kelvo_catalog PUBLIC KELVO_PRODUCTION=1)
else()
  set(KELVO_API_ROOTS_FILE ${KELVO_SERVICE_CA_DIR}/dev-ca.pem)
  set(KELVO_API_BASE_URL "https://127.0.0.1:${KELVO_SERVICE_DEFAULT_PORT}/v1")
endif()
file(READ ${KELVO_API_ROOTS_FILE} KELVO_API_ROOTS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVO_API_ROOTS_FILE})
configure_file(api_roots.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/api_roots.cpp @ONLY)

target_sources(kelvo_catalog PRIVATE api.cpp https.cpp product_list.cpp ${CMAKE_CURRENT_BINARY_DIR}/api_roots.cpp)
target_link_libraries(kelvo_catalog PUBLIC CURL::libcurl Boost::headers PRIVATE OpenSSL::SSL)
