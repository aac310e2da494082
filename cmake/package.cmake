# Debian packages, made with `cpack -G DEB` in a build folder:
#   libcfgsvc0     libcfgsvc.so.0 and libtelvo.so       (component runtime)
#   libcfgsvc-dev  the header, libcfgsvc.so, the CMake package, cfgsvc.pc,
#                  cfgsvc(3)                            (component development)
#   cfgsvc-tools   cfgtool and cfgtool(1)               (component tools)
# under Debian's file names, with dependencies from dpkg-shlibdeps and
# stripped binaries. Each package carries its copyright file and changelog.
find_program(CFGSVC_GZIP gzip)
if(WIN32 OR NOT CFGSVC_GZIP)
  return()
endif()

set(CPACK_PACKAGE_NAME cfgsvc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project has no address of its own yet: a packager gives theirs.
set(CFGSVC_DEB_MAINTAINER "cfgsvc developers <cfgsvc@example.org>"
  CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${CFGSVC_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one configuration service for the modules of a host process")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CFGSVC_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CFGSVC_DEB_EXACT "(= ${CFGSVC_DEB_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcfgsvc0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic loader's cache is renewed by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "configuration service library
 libcfgsvc.so gives the modules of a host process one configuration service:
 key-value settings in plain text files, a system and a user store, stores
 of their own, and append-files in a log folder. libtelvo.so, which it loads
 at run time, serves eleven of its operations to other processes.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcfgsvc-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcfgsvc0 ${CFGSVC_DEB_EXACT}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "configuration service library: development files
 The header cfgsvc.h, the link libcfgsvc.so, the CMake package
 (find_package(cfgsvc) gives cfgsvc::cfgsvc), cfgsvc.pc for pkg-config and
 the manual page cfgsvc(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cfgsvc-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# cfgtool serve loads libtelvo.so.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libcfgsvc0 ${CFGSVC_DEB_EXACT}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "configuration service library: cfgtool
 cfgtool reads, changes and lints configuration files exactly as the library
 does, runs a host that serves the remote commands, and sends them.")

set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET cfgtool)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

# The copyright file and the changelog of each package (the date honours
# SOURCE_DATE_EPOCH).
string(TIMESTAMP CFGSVC_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(CFGSVC_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${PROJECT_BINARY_DIR}/debian/${CFGSVC_DEB_PACKAGE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${doc}/copyright @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND ${CFGSVC_GZIP} -9nf ${doc}/changelog.Debian)
  # Only in the packages: a plain install leaves them out.
  install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CFGSVC_DEB_PACKAGE}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
