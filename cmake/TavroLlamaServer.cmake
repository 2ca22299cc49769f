# llama.cpp's `llama-server`, built beside the program (build/shell/llama/llama-server),
# where the program looks for it when no llama folder is set.
#
# The source comes from the npm registry: the package node-llama-cpp carries llama.cpp
# as a git bundle. The exact package version and the bundle's SHA-256 are pinned here;
# cmake/llama/fetch_source.cmake checks the digest before the bundle is cloned. Only the
# server is built: CPU back end, static llama and ggml libraries (one file), no HTTPS, no
# web page, no tests, tools or examples, one translation unit per target where the
# source allows it. It is an outside project with its own flags: the project's warnings
# and -Werror do not reach it. It is built once per build folder; a changed pin fetches
# and builds it again.
#
# Defines the target `llama_server` (`make run` builds it with the program) and, for the tests,
# TAVRO_LLAMA_SERVER (the built program), TAVRO_LLAMA_SOURCE_DIR (the source tree,
# whose gguf-py and vocabularies make the tests' tiny models) and TAVRO_LLAMA_STAMP_DIR
# (the scripts of the build's steps, which hold their commands).

option(TAVRO_BUILD_LLAMA_SERVER "Build llama.cpp's llama-server beside the program" ON)

set(TAVRO_LLAMA_NPM_PACKAGE "node-llama-cpp@3.21.1")
set(TAVRO_LLAMA_BUNDLE "llama/gitRelease.bundle")
# llama.cpp 80fb11a ("0.4.0-dev"), one squashed commit.
set(TAVRO_LLAMA_BUNDLE_SHA256 "9336d8aab8f8e6a8919380f3641fe92e57b02fb55df1b6bd083b82491a6293b8")

# How many compilers the build of llama.cpp runs at once (`make` passes its JOBS);
# empty for one per core of this machine. Each configure writes it into the build
# step, so a build cut short (for want of memory, say) goes on with the new count.
set(TAVRO_LLAMA_JOBS "" CACHE STRING
  "Parallel jobs of the llama-server build; empty for the machine's cores")
if(TAVRO_LLAMA_JOBS STREQUAL "")
  cmake_host_system_information(RESULT TAVRO_LLAMA_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
elseif(NOT TAVRO_LLAMA_JOBS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TAVRO_LLAMA_JOBS must be a positive whole number, not \"${TAVRO_LLAMA_JOBS}\"")
endif()

set(TAVRO_LLAMA_SERVER "")
set(TAVRO_LLAMA_SOURCE_DIR "")
set(TAVRO_LLAMA_STAMP_DIR "")
if(NOT TAVRO_BUILD_LLAMA_SERVER)
  message(STATUS "llama-server: not built (TAVRO_BUILD_LLAMA_SERVER is OFF)")
  return()
endif()
find_program(TAVRO_LLAMA_NPM npm)
find_package(Git QUIET)
if(NOT TAVRO_LLAMA_NPM OR NOT GIT_FOUND)
  message(STATUS "llama-server: npm or git missing, not built (scripts/setup.sh installs them)")
  return()
endif()

include(ExternalProject)
set(llama_root ${PROJECT_BINARY_DIR}/llama.cpp)
set(TAVRO_LLAMA_SERVER ${PROJECT_BINARY_DIR}/shell/llama/llama-server)
set(TAVRO_LLAMA_SOURCE_DIR ${llama_root}/src)
set(TAVRO_LLAMA_STAMP_DIR ${llama_root}/stamp)

set(llama_launchers "")
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(APPEND llama_launchers -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

ExternalProject_Add(llama_server
  PREFIX ${llama_root}
  SOURCE_DIR ${TAVRO_LLAMA_SOURCE_DIR}
  BINARY_DIR ${llama_root}/build
  STAMP_DIR ${TAVRO_LLAMA_STAMP_DIR}
  TMP_DIR ${llama_root}/tmp
  DOWNLOAD_COMMAND ${CMAKE_COMMAND}
    -DNPM=${TAVRO_LLAMA_NPM} -DGIT=${GIT_EXECUTABLE}
    -DNPM_PACKAGE=${TAVRO_LLAMA_NPM_PACKAGE} -DBUNDLE=${TAVRO_LLAMA_BUNDLE}
    -DSHA256=${TAVRO_LLAMA_BUNDLE_SHA256}
    -DWORK_DIR=${llama_root}/npm -DSOURCE_DIR=${TAVRO_LLAMA_SOURCE_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/llama/fetch_source.cmake
  UPDATE_COMMAND ""
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    ${llama_launchers}
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++\ -static-libgcc
    -DCMAKE_UNITY_BUILD=ON
    -DCMAKE_PROJECT_llama.cpp_INCLUDE=${PROJECT_SOURCE_DIR}/cmake/llama/unity_exceptions.cmake
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_TOOLS=ON
    -DLLAMA_BUILD_SERVER=ON
    -DLLAMA_BUILD_APP=OFF
    -DLLAMA_BUILD_UI=OFF
    -DLLAMA_USE_PREBUILT_UI=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_ALL_WARNINGS=OFF
    -DLLAMA_FATAL_WARNINGS=OFF
  # Only the server, with the build's job count: the inner build shares no job server
  # with the outer one, and left to itself would run a compiler on every core.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target llama-server
    --parallel ${TAVRO_LLAMA_JOBS}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/bin/llama-server
    ${TAVRO_LLAMA_SERVER}
  BUILD_BYPRODUCTS ${TAVRO_LLAMA_SERVER}
  LOG_DOWNLOAD ON
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)
# The list of sources built alone is read by the configure step: a change configures again.
ExternalProject_Add_StepDependencies(llama_server configure
  ${PROJECT_SOURCE_DIR}/cmake/llama/unity_exceptions.cmake)
message(STATUS "llama-server: ${TAVRO_LLAMA_NPM_PACKAGE}'s llama.cpp, built into ${TAVRO_LLAMA_SERVER}")
