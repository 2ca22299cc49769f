# Shared helpers for the project's targets: one list of warnings, one way to add a
# module library and one way to register a test executable with CTest.

set(TAVRO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference)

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

# tavro_test(name LABEL unit|integration|gui|page SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest executable; every test in it is registered with CTest under LABEL.
function(tavro_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tavro_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

include(GoogleTest)
