# Installation, the CMake package, pkg-config and the Debian packages (CPack).
# Components: lib (the shared library), dev (header, CMake package, pkg-config, the
# unversioned library link), tool (qvreimport).
include(CMakePackageConfigHelpers)

install(TARGETS QVReImport EXPORT QVReImportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  install(TARGETS QVReImport LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/qvreimport.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QVReImport)
install(EXPORT QVReImportTargets NAMESPACE QVReImport:: DESTINATION ${QV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QVReImportConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QVReImportConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QVReImportConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QVReImportConfig.cmake
  ${PROJECT_BINARY_DIR}/QVReImportConfigVersion.cmake DESTINATION ${QV_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own place, so an installed tree can be moved
# (and installed with --prefix) without rewriting it.
file(RELATIVE_PATH QV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvreimport.pc.in ${PROJECT_BINARY_DIR}/qvreimport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvreimport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME qvreimport)
  set(CPACK_PACKAGE_VENDOR "QVReImport developers")
  set(CPACK_PACKAGE_CONTACT "QVReImport developers <qvreimport@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Migrates unfinished downloads of the older download engine")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL lib dev tool)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Runtime dependencies (ICU's versioned runtime among them) come from the binaries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tool needs our own library, which is in another of these packages: let
  # dpkg-shlibdeps see it in the build tree (the dependency itself is declared below).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqvreimport${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvreimport-dev)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qvreimport)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqvreimport${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libqvreimport${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_LIB_DESCRIPTION "QVReImport shared library")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "QVReImport development files: header, CMake package, pkg-config")
  set(CPACK_COMPONENT_TOOL_DESCRIPTION "qvreimport command-line tool")
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  include(CPack)
endif()
