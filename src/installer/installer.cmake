# Link dependencies of kelvo_installer (included by this folder's CMakeLists.txt).
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 REQUIRED)
target_link_libraries(kelvo_installer PUBLIC Boost::headers OpenSSL::Crypto kelvo_runtime)
