# Fails when a source under SRC_DIR has an include line matching PATTERN, and lists them
# under WHAT. The rules it serves:
# - no include climbs out of its folder ("../api/x.h"): such a path is resolved from the
#   including file's own folder, not through the layer's include root, and would slip
#   past the layer rules;
# - no library source includes platform/platform.h, the header that takes in the whole
#   platform layer at once: each includes the narrow headers it uses, so that what it
#   depends on stays visible in its includes.
# Arguments: SRC_DIR, PATTERN (a regular expression for what follows "#include"), WHAT.
file(GLOB_RECURSE files ${SRC_DIR}/*.h ${SRC_DIR}/*.cpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*${PATTERN}")
  foreach(line ${lines})
    file(RELATIVE_PATH rel ${SRC_DIR} ${file})
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${WHAT}:${found}")
endif()
