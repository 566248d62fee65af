# Components are static in the shipped program. The test build makes them
# shared: the server and HTTP code every test links would otherwise be copied
# into each of the many test binaries, gigabytes of disk in a sanitizer build.
set(KIVO_COMPONENT_TYPE STATIC CACHE STRING "Library type of the components: STATIC or SHARED")

# kivo_component(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A library kivo_<name> of KIVO_COMPONENT_TYPE; include paths are rooted at kivo-desktop/.
#   DEPS are what its headers include, so its users get them too; PRIVATE_DEPS
#   only its sources use.
function(kivo_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kivo_${ARG_NAME} ${KIVO_COMPONENT_TYPE} ${ARG_SOURCES})
  target_include_directories(kivo_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/kivo-desktop ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kivo_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# The test framework's headers are compiled once and shared by every test
# binary: they are most of what a small test file costs to build.
add_library(kivo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
target_link_libraries(kivo_test_pch PRIVATE GTest::gtest GTest::gmock)
# Compiled as the test executables are, or the compiler refuses the header:
# position-independent as an executable, and with -pthread, which some test
# dependencies bring in.
set_target_properties(kivo_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(kivo_test_pch PRIVATE -fPIE -pthread)
target_precompile_headers(kivo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

# kivo_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary registered with CTest, run from the repository root.
function(kivo_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIVO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/testdata")
  target_compile_options(${ARG_NAME} PRIVATE -pthread)
  target_precompile_headers(${ARG_NAME} REUSE_FROM kivo_test_pch)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300 LABELS "cpp;${ARG_LABELS}")
endfunction()

# kivo_bench(NAME <name> SOURCES ... [DEPS ...])
#   A Google Benchmark program; bench/run.sh runs every one of them.
function(kivo_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${ARG_NAME} PRIVATE
    KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIVO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/testdata")
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# kivo_cef_engines(<target>): the program runs the real browser runtime,
# which loads its engine from the program's folder: both engine modules are
# built into KIVO_ENGINE_DIR (the overlay host's), and copied beside a
# program built elsewhere. The program's symbols are the modules' runtime.
set(KIVO_ENGINE_DIR ${CMAKE_BINARY_DIR}/overlay-host)
function(kivo_cef_engines target)
  target_link_libraries(${target} PRIVATE kivo_cef_runtime)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(${target} kivo_engine_webkit kivo_engine_qt)
  if(KIVO_SANITIZE STREQUAL "address")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/asan_module_options.cpp)
  endif()
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(dir AND NOT dir STREQUAL KIVO_ENGINE_DIR)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivo_engine_webkit> $<TARGET_FILE:kivo_engine_qt>
              ${dir}
      VERBATIM)
  endif()
endfunction()
