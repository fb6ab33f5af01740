# Link dependencies of kelvo_installer (included by this folder's CMakeLists.txt).
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 REQUIRED)
target_link_libraries(kelvo_installer PUBLIC Boost::headers OpenSSL::Crypto kelvo_runtime PRIVATE kelvo_flatpkg uuid)
# The install service is reached through the native bridge (a later folder; CMake resolves the name
# when it generates the build).
target_link_libraries(kelvo_installer PUBLIC kelvo_native)
# GCC 12 pairs the inlined frame allocation of Asio's awaitables with the wrong deallocation in
# coroutines that await other coroutines of the same file, and warns about a mismatch that is not
# there (the frame's own operator new and delete are used).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(install.cpp uninstall.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()
