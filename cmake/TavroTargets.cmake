# Shared helpers for the project's targets: one list of warnings, one way to add a
# module library and one way to register a test executable with CTest.

set(TAVRO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference)
# `make test` (and with it CI) turns the project's own warnings into errors; a plain
# CMake build leaves them warnings, so a newer compiler cannot stop a user's build.
option(TAVRO_WERROR "Treat the project's own warnings as errors" OFF)
if(TAVRO_WERROR)
  list(APPEND TAVRO_WARNINGS -Werror)
endif()

function(tavro_warnings target)
  target_compile_options(${target} PRIVATE ${TAVRO_WARNINGS})
endfunction()

# tavro_library(name SOURCES ... [DEPS ...])
# A static module library whose headers are included as "core/...", "platform/...".
function(tavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tavro_warnings(${name})
endfunction()

# tavro_program_library(name SOURCES ... [DEPS ...])
# A shared library of the program, built beside the executable (build/shell/), where the
# program opens it at run time. Only what its own sources mark visible is exported;
# everything linked into it from static libraries stays inside, so nothing of it can
# clash with the program's own copies.
function(tavro_program_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/shell)
  tavro_warnings(${name})
endfunction()

# Test code is built for a quick build rather than for speed: the code under test keeps
# the build type's optimisation, and a test's own code runs only a few times. Together
# with one precompiled header of the test frameworks this halves the tests' build.
set(TAVRO_TEST_OPTIMISATION $<$<NOT:$<CONFIG:Debug>>:-Og>)

# The precompiled header every test executable reuses: GoogleTest, GoogleMock, JSON and
# the standard headers most tests include. Its host is an (empty) test executable linked
# as every test is, so that it is compiled with the same flags and definitions (a header
# precompiled under other definitions would not be used).
function(tavro_test_pch name)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/support/pch.cpp)
  target_link_libraries(${name} PRIVATE tavro_core GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json)
  target_compile_options(${name} PRIVATE ${TAVRO_TEST_OPTIMISATION})
  tavro_warnings(${name})
  target_precompile_headers(${name} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream>
    <functional> <memory> <optional> <string> <string_view> <thread> <vector>)
endfunction()

# A GoogleTest executable with the project's include path and warnings.
function(tavro_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavro_core GTest::gmock GTest::gtest_main
    nlohmann_json::nlohmann_json)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVRO_TEST_OPTIMISATION})
  tavro_warnings(${name})
  if(TARGET tavro_test_pch)
    target_precompile_headers(${name} REUSE_FROM tavro_test_pch)
  endif()
endfunction()

# tavro_benchmark(name SOURCES ... [DEPS ...])
# A Google Benchmark executable; built with the project, run by hand, never a test.
function(tavro_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tavro_warnings(${name})
endfunction()

# tavro_test(name LABEL unit|integration|gui|page SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest executable; every test in it is registered with CTest under LABEL.
function(tavro_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  tavro_test_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

include(GoogleTest)

# tavro_gui_test(name SOURCES ... [DEPS ...] [TIMEOUT s])
# A GoogleTest executable that drives real windows. It runs as one CTest test under
# `xvfb-run -a`, labelled gui, and never beside another GUI test: parallel xvfb-run -a
# calls can race for the same display number.
function(tavro_gui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  tavro_test_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND xvfb-run -a -s "-screen 0 1400x1000x24" $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    LABELS gui TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK xvfb
    ENVIRONMENT "NO_AT_BRIDGE=1;GDK_BACKEND=x11;GSETTINGS_BACKEND=memory")
endfunction()
