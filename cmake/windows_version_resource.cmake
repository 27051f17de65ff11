# Gives QVReImport.dll a version resource made from project(... VERSION ...), compiled by
# the cross windres. Included from the top-level CMakeLists.txt for Windows builds only.
enable_language(RC)

# FILEVERSION takes four numbers; a version given with fewer parts is padded with zeros.
set(QV_RC_VERSION_NUMBERS "")
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number "${PROJECT_VERSION_${part}}")
  if(number STREQUAL "")
    set(number 0)
  endif()
  list(APPEND QV_RC_VERSION_NUMBERS ${number})
endforeach()
list(JOIN QV_RC_VERSION_NUMBERS "," QV_RC_VERSION_NUMBERS)

configure_file(${PROJECT_SOURCE_DIR}/src/api/QVReImport.rc.in ${PROJECT_BINARY_DIR}/QVReImport.rc @ONLY)
target_sources(QVReImport PRIVATE ${PROJECT_BINARY_DIR}/QVReImport.rc)
