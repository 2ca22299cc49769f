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

# A GoogleTest executable with the project's include path and warnings.
function(tavro_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavro_warnings(${name})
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
