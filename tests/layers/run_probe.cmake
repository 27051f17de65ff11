# Builds one include probe and checks the outcome the case expects:
#   EXPECT=compiles  the build succeeds;
#   EXPECT=missing   the build fails, and the compiler says HEADER was not found (any
#                    other failure means the probe proves nothing).
# Arguments: BUILD_DIR, TARGET, HEADER, EXPECT.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE "." "\\." header_re "${HEADER}")
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be visible here, but the probe did not build:\n${out}")
  endif()
elseif(EXPECT STREQUAL "missing")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} was included although this layer must not see it")
  endif()
  # GCC: "api/x.h: No such file or directory"; clang: "'api/x.h' file not found".
  if(NOT out MATCHES "${header_re}'?: No such file or directory|'${header_re}' file not found")
    message(FATAL_ERROR "the probe failed, but not for want of ${HEADER}:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be compiles or missing, not '${EXPECT}'")
endif()
