# Embedding a folder of page files into the program as a Brotli-compressed asset table
# (platform/webview/assets.hpp).

# tavro_asset_table(<library> FUNCTION <name> DIR <folder> [DEPENDS <targets>...])
# A static library defining `tavro::platform::webview::<name>()`, the table of every
# file under <folder>. The tool runs on every build and rewrites the source only when
# the folder changed, so a page rebuilt by another target is always picked up.
function(tavro_asset_table library)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp)
  add_custom_target(${library}_embed
    COMMAND tavro_embed_assets ${ARG_DIR} ${source} ${ARG_FUNCTION}
    BYPRODUCTS ${source}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  if(ARG_DEPENDS)
    add_dependencies(${library}_embed ${ARG_DEPENDS})
  endif()
  add_library(${library} STATIC ${source})
  add_dependencies(${library} ${library}_embed)
  target_include_directories(${library} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The program's page: the built page when the page's build target exists, else the
# placeholder, so that a build without Node.js still has a window to show. Deferred to
# the end of the top-level directory, by when every target is known.
function(tavro_embed_page)
  if(TARGET tavro_ui)
    if(NOT TAVRO_UI_DIST_DIR)
      set(TAVRO_UI_DIST_DIR ${PROJECT_BINARY_DIR}/ui/dist)
    endif()
    tavro_asset_table(tavro_page_assets FUNCTION embedded_page DIR ${TAVRO_UI_DIST_DIR}
      DEPENDS tavro_ui)
    message(STATUS "Page: the built page from ${TAVRO_UI_DIST_DIR}")
  else()
    tavro_asset_table(tavro_page_assets FUNCTION embedded_page
      DIR ${PROJECT_SOURCE_DIR}/platform/webview/placeholder)
    message(STATUS "Page: the placeholder (no Node.js build of ui/)")
  endif()
endfunction()
