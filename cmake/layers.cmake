# The core is built as one static target per layer (qv_base, qv_platform, ...), and each
# layer compiles against an include root of its own: a folder in the build tree that
# links to src/<layer> and to the folders of the layers below it that it may use, and to
# nothing else. src/ itself is on no include path, so an include that runs the wrong way
# (a reader including the job, the platform including the text layer) names a header that
# does not exist for that layer, and the build fails there.
#
# qv_layer_uses(LAYER USED WHY) is the one place that says which layer may include which.
# A layer sees every layer its uses reach (a header of a used layer includes that layer's
# own uses); the uses must not form a cycle.
#
# platform_tool is the system code that only the tool needs (its console, its backup's
# journal, locks and file ownership). It is built like a layer but sits beside the core:
# no layer of the library uses it, so none of the library's sources can include its
# headers, and neither the core nor the shared library links it.

set(QV_LAYERS base platform crypto text torrent legacy context model api platform_tool)

macro(qv_layer_uses layer used why)
  if("${why}" STREQUAL "")
    message(FATAL_ERROR "the use ${layer} -> ${used} needs a reason")
  endif()
  if(NOT "${layer}" IN_LIST QV_LAYERS OR NOT "${used}" IN_LIST QV_LAYERS)
    message(FATAL_ERROR "the use ${layer} -> ${used} names a folder that is no layer")
  endif()
  list(APPEND QV_LAYER_USES_${layer} ${used})
endmacro()

# base: UTF-8/UTF-16 conversions, path rules, task kinds, the byte cursor; uses nothing.
qv_layer_uses(platform base "system calls take paths by the base layer's separator and UTF rules")
# crypto: MD4, MD5, SHA-1 over bytes; uses nothing.
qv_layer_uses(text platform "code-page conversion and detection are system services")
qv_layer_uses(text base "names are carried between UTF-8 and UTF-16")
qv_layer_uses(torrent crypto "the info-hash is the SHA-1 of the info dictionary")
qv_layer_uses(torrent text "torrent names are decoded and sanitised")
qv_layer_uses(torrent platform "the .torrent is read from disk")
qv_layer_uses(legacy platform "the eMule trailer is read from the temporary file")
qv_layer_uses(legacy base "the readers work through the byte cursor and the path rules")
qv_layer_uses(context crypto "the context body is protected by its MD5 digest")
qv_layer_uses(context platform "the context file is written durably")
qv_layer_uses(context base "values are encoded through the byte cursor")
qv_layer_uses(model legacy "conversions turn legacy task records into sections")
qv_layer_uses(model context "sections are property values loaded into the maps")
qv_layer_uses(model torrent "the BitTorrent conversion reads the parsed torrent")
qv_layer_uses(model text "names and links are converted between encodings")
qv_layer_uses(model platform "the legacy configuration is read whole")
qv_layer_uses(api model "the job runs the legacy pipeline on a download context")
qv_layer_uses(api torrent "discovery searches the .torrent that lists the task's file")
qv_layer_uses(api context "results are read from the property maps")
qv_layer_uses(api text "host paths are converted to and from UTF-16")
qv_layer_uses(api platform "the commit moves, writes and deletes files")
qv_layer_uses(platform_tool platform "the tool's file operations share the library's path spelling, seam and failure record")
qv_layer_uses(platform_tool base "paths are converted between UTF-16 and the system's encoding")

# Every layer LAYER's uses reach, into OUT (without LAYER itself).
function(qv_layer_reach layer out)
  set(seen "")
  set(todo ${QV_LAYER_USES_${layer}})
  while(todo)
    list(POP_FRONT todo next)
    if(next STREQUAL layer)
      message(FATAL_ERROR "layer ${layer} reaches itself through ${seen}")
    endif()
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND todo ${QV_LAYER_USES_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The include root of LAYER, rebuilt on every configure so that a use taken out of the
# table above does not linger as a stale link.
function(qv_layer_root layer out)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  qv_layer_reach(${layer} reach)
  foreach(dir ${layer} ${reach})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

foreach(layer ${QV_LAYERS})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp)
  if(layer STREQUAL "platform" OR layer STREQUAL "platform_tool")
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/common_*.cpp)
    if(WIN32)
      file(GLOB system_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/win32_*.cpp)
      # The DLL's entry point and run-time hooks are the DLL's own (CMakeLists.txt).
      list(REMOVE_ITEM system_sources ${PROJECT_SOURCE_DIR}/src/platform/win32_dll.cpp)
    else()
      file(GLOB system_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${layer}/posix_*.cpp)
    endif()
    list(APPEND sources ${system_sources})
  elseif(layer STREQUAL "api")
    # The exports are the shared library's own source, not part of the core.
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/src/api/exports.cpp)
  endif()
  add_library(qv_${layer} STATIC ${sources})
  qv_layer_root(${layer} root)
  target_include_directories(qv_${layer} PUBLIC ${root})
  foreach(used ${QV_LAYER_USES_${layer}})
    target_link_libraries(qv_${layer} PUBLIC qv_${used})
  endforeach()
endforeach()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86|x86)$")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/crypto/sha1_shani.cpp PROPERTIES
    COMPILE_OPTIONS "-msha;-msse4.1;-mssse3")
endif()

if(WIN32)
  target_link_libraries(qv_platform PUBLIC ole32 uuid)
  # shell32 for the tool's wide command line.
  target_link_libraries(qv_platform_tool PUBLIC shell32)
else()
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
  find_package(Threads REQUIRED)
  target_link_libraries(qv_platform PUBLIC ICU::uc ICU::i18n PkgConfig::UCHARDET Threads::Threads)
endif()

# The whole core, for the shared library, the tool, tests, benchmarks and fuzz targets
# (the tool's own system code, qv_platform_tool, is not part of it).
add_library(qvcore INTERFACE)
target_link_libraries(qvcore INTERFACE qv_api)
