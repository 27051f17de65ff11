# Fails when a source under SRC_DIR includes a header by a path that climbs out of its
# folder ("../api/x.h"): such a path is resolved from the including file's own folder,
# not through the layer's include root, and would slip past the layer rules.
# Arguments: SRC_DIR.
file(GLOB_RECURSE files ${SRC_DIR}/*.h ${SRC_DIR}/*.cpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*\\.\\./")
  foreach(line ${lines})
    file(RELATIVE_PATH rel ${SRC_DIR} ${file})
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb out of their folder:${found}")
endif()
