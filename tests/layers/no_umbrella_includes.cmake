# Fails when a source under SRC_DIR includes platform/platform.h, the header that takes in
# the whole platform layer at once: the library's sources include the narrow headers they
# use, so that what each depends on stays visible in its includes.
# Arguments: SRC_DIR.
file(GLOB_RECURSE files ${SRC_DIR}/*.h ${SRC_DIR}/*.cpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]platform/platform\\.h[>\"]")
  foreach(line ${lines})
    file(RELATIVE_PATH rel ${SRC_DIR} ${file})
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "library sources that include the whole platform layer:${found}")
endif()
