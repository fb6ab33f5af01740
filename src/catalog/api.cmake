# The web-service client and the product list built on it (included by this folder's
# CMakeLists.txt). The client is libcurl driven by Boost.Asio, with the HTTPS settings of
# src/host/net and the service's address compiled in: the production build names the maker's
# service, the development build the local stand-in's fixed port.
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)  # the streamed download tunes curl's OpenSSL context

if(KELVO_PRODUCTION)
  set(KELVO_API_BASE_URL "https://api.kelvoaudio.com/v1")
  target_compile_definitions(kelvo_catalog PUBLIC KELVO_PRODUCTION=1)
else()
  set(KELVO_API_BASE_URL "https://127.0.0.1:${KELVO_SERVICE_DEFAULT_PORT}/v1")
endif()
configure_file(api_address.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/api_address.cpp @ONLY)

target_sources(kelvo_catalog PRIVATE api.cpp api_http.cpp product_list.cpp ${CMAKE_CURRENT_BINARY_DIR}/api_address.cpp)
target_link_libraries(kelvo_catalog PUBLIC kelvo_net CURL::libcurl Boost::headers PRIVATE OpenSSL::SSL)
