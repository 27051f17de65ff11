# CLI11 and nlohmann-json for the cross build. Debian ships both header-only under
# /usr/include, but their CMake packages are host packages the cross build does not look
# at, and pointing the cross compiler at /usr/include would put the host's C library
# headers in front of MinGW's. A folder in the build tree with links to just those two
# header trees stands in for the packages; the targets get the names the packages give.
set(qv_header_only_dir ${CMAKE_BINARY_DIR}/header-only-deps)
set(CLI11_FOUND FALSE)
set(nlohmann_json_FOUND FALSE)
foreach(tree CLI nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${tree})
    return()
  endif()
endforeach()
file(MAKE_DIRECTORY ${qv_header_only_dir})
foreach(tree CLI nlohmann)
  file(CREATE_LINK /usr/include/${tree} ${qv_header_only_dir}/${tree} SYMBOLIC)
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qv_header_only_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${qv_header_only_dir})
set(CLI11_FOUND TRUE)
set(nlohmann_json_FOUND TRUE)
