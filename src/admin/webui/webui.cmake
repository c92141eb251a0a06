# Embeds the web user interface into the vantrel library. The tree is VANTREL_WEBUI_DIR when
# set, else web/dist when the web build has produced it, else the placeholder page beside this
# file, so the C++ build never needs node. The generated source is remade whenever a file of
# the tree changes; a tree that appears, disappears or gains files reconfigures the build.
set(VANTREL_WEBUI_DIR "" CACHE PATH
    "Directory of built web interface files to embed (default: web/dist when built, else a placeholder)")

set(_webui_dist "${CMAKE_SOURCE_DIR}/web/dist")
# Watched even while absent, so that a web build appearing later is noticed.
file(GLOB_RECURSE _webui_dist_files CONFIGURE_DEPENDS "${_webui_dist}/*")

if(VANTREL_WEBUI_DIR)
  get_filename_component(_webui_root "${VANTREL_WEBUI_DIR}" ABSOLUTE)
  if(NOT EXISTS "${_webui_root}/index.html")
    message(FATAL_ERROR "VANTREL_WEBUI_DIR: ${_webui_root} holds no index.html")
  endif()
elseif(EXISTS "${_webui_dist}/index.html")
  set(_webui_root "${_webui_dist}")
else()
  set(_webui_root "${CMAKE_CURRENT_LIST_DIR}/placeholder")
endif()
message(STATUS "Web interface files: ${_webui_root}")

file(GLOB_RECURSE _webui_files CONFIGURE_DEPENDS "${_webui_root}/*")
set(_webui_out "${CMAKE_BINARY_DIR}/generated/webui_files.cpp")
add_custom_command(
  OUTPUT "${_webui_out}"
  COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${_webui_root} -DOUT=${_webui_out}
          -P "${CMAKE_CURRENT_LIST_DIR}/embed.cmake"
  DEPENDS ${_webui_files} "${CMAKE_CURRENT_LIST_DIR}/embed.cmake"
  COMMENT "Embedding web interface files from ${_webui_root}"
  VERBATIM)
target_sources(vantrel PRIVATE "${_webui_out}")
# Long string literals are the point of this file.
set_source_files_properties("${_webui_out}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
