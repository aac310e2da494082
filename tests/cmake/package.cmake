# The installed package: `cmake --install` into a temporary prefix, then
# outside hosts in C and C++ built against it with find_package(cfgsvc) and
# with pkg-config. On Windows: hosts built against the header and the import
# library, run beside cfgsvc.dll.
if(WIN32)
  add_test(NAME package_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/run_win32.sh
    ${PROJECT_BINARY_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${CMAKE_CROSSCOMPILING_EMULATOR}
    $<TARGET_FILE:jotter_fake>)
  set_tests_properties(package_test PROPERTIES TIMEOUT 120)
  return()
endif()
if(CFGSVC_SANITIZE)
  set(CFGSVC_PACKAGE_FLAGS "-fsanitize=${CFGSVC_SANITIZE} -fno-sanitize-recover=all")
else()
  set(CFGSVC_PACKAGE_FLAGS "")
endif()
add_test(NAME package_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/run.sh
  ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
  "${CFGSVC_PACKAGE_FLAGS}" $<TARGET_EXISTS:telvo> $<TARGET_EXISTS:cfgtool>)
set_tests_properties(package_test PROPERTIES TIMEOUT 120)

# The Debian packages (cpack -G DEB): built, unpacked into a temporary root,
# and the hosts built and run against it. Not for sanitized builds, whose
# library a plain host cannot load.
find_program(CFGSVC_DPKG_DEB dpkg-deb)
if(CFGSVC_DPKG_DEB AND TARGET cfgtool AND TARGET telvo AND NOT CFGSVC_SANITIZE)
  add_test(NAME deb_package_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/run_deb.sh
    ${PROJECT_BINARY_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${PROJECT_VERSION})
  set_tests_properties(deb_package_test PROPERTIES TIMEOUT 180)
endif()
