# Included into llama.cpp's top-level project (CMAKE_PROJECT_llama.cpp_INCLUDE), which
# is built with one translation unit per batch of sources. Where its sources cannot share
# a unit they are built file by file, set once every target exists: the CPU back end and
# the common library define the same names differently in several files, two model
# files of the llama library repeat a static helper of a neighbour, and the multimodal
# library's public helpers refuse the library's internal headers.
function(tavro_llama_unity_exceptions)
  set_property(TARGET ggml-cpu llama-common PROPERTY UNITY_BUILD OFF)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/src/models/gemma4.cpp ${CMAKE_SOURCE_DIR}/src/llama-kv-cache-dsv4.cpp
    TARGET_DIRECTORY llama PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp ${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp
    TARGET_DIRECTORY mtmd PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavro_llama_unity_exceptions)
