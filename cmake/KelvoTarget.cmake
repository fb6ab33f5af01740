# Common compile settings for every target of the project.
function(kelvo_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  # GCC 12 at -O3 reports every `"text" + std::string(...)` as an overlapping memcpy inside
  # libstdc++ (GCC bug 105329, mended in GCC 13): the warning is wrong there, so it is off.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest executable registered with CTest: kelvo_test(name SOURCES ... LIBS ... [TIMING])
# TIMING: its tests compare durations, so they take the processor-time lock and never run beside
# a test that keeps the machine busy (see KELVO_HEAVY_TEST_PROPERTIES).
include(GoogleTest)
find_package(GTest REQUIRED)
set(KELVO_TIMING_TEST_PROPERTIES RESOURCE_LOCK processor_time)
# A test that builds a tree or runs many processes: it declares the processors it keeps busy, and
# takes the lock the timing tests take.
set(KELVO_HEAVY_TEST_PROPERTIES PROCESSORS 4 RESOURCE_LOCK processor_time)
function(kelvo_test name)
  cmake_parse_arguments(T "TIMING" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kelvo_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(extra)
  if(T_TIMING)
    set(extra ${KELVO_TIMING_TEST_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" ${extra})
endfunction()

# libFuzzer targets (KELVO_FUZZ, a separate clang tree): everything is compiled with coverage
# and the address and undefined-behaviour sanitizers; kelvo_fuzz(name SOURCES ... LIBS ... CORPUS dir
# RUNS n) adds one target and a CTest entry (label "fuzz") that runs it n times over the seed corpus.
if(KELVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(kelvo_fuzzers)
endif()
function(kelvo_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(kelvo_fuzzers ${name})
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${F_CORPUS} ${F_RUNS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
