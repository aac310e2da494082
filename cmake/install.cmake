# Installation and packaging: the header, libcfgsvc.so with a versioned
# soname, libtelvo.so, cfgtool, a CMake package (find_package(cfgsvc) gives
# cfgsvc::cfgsvc), a pkg-config file and the man pages. Each file belongs to
# one component: runtime (the libraries), development (what a host is built
# with) or tools (cfgtool), as the Debian packages split them.
# libtelvo.so: the remote-call library, a library of its own that
# libcfgsvc.so loads at run time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(cfgsvc PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(cfgsvc PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(cfgsvc::cfgsvc ALIAS cfgsvc)

# On Windows: cfgsvc.dll in bin, its import library cfgsvc.lib in lib.
install(TARGETS cfgsvc EXPORT cfgsvcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/cfgsvc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

# Loaded by name ("telvo.dll" -> libtelvo.so) from the folder of
# libcfgsvc.so, so it goes beside it, unversioned.
if(TARGET telvo)
  install(TARGETS telvo LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
endif()

if(TARGET cfgtool)
  set_target_properties(cfgtool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS cfgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

set(CFGSVC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cfgsvc)
install(EXPORT cfgsvcTargets NAMESPACE cfgsvc:: DESTINATION ${CFGSVC_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/cfgsvcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cfgsvcConfig.cmake
  INSTALL_DESTINATION ${CFGSVC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cfgsvcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cfgsvcConfig.cmake ${PROJECT_BINARY_DIR}/cfgsvcConfigVersion.cmake
  DESTINATION ${CFGSVC_CMAKE_DIR} COMPONENT development)

# The .pc file finds its prefix from where it lies, so that an install
# with another --prefix (or DESTDIR) still points at itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CFGSVC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CFGSVC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH CFGSVC_PC_UP /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" CFGSVC_PC_UP "${CFGSVC_PC_UP}")
  set(CFGSVC_PC_PREFIX "\${pcfiledir}/${CFGSVC_PC_UP}")
  set(CFGSVC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CFGSVC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(CFGSVC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/cfgsvc.pc.in ${PROJECT_BINARY_DIR}/cfgsvc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cfgsvc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/man.cmake)
