# cfgtool's file subcommands, run as a program.
# cfgtool is built on nng, which Debian has for Linux only, and only with
# CFGSVC_TOOLS.
if(NOT TARGET cfgtool)
  return()
endif()
cfgsvc_test(cfgtool_test cfgtool_test.cpp)
add_dependencies(cfgtool_test cfgtool)
set_property(TEST cfgtool_test APPEND PROPERTY ENVIRONMENT "CFGSVC_CFGTOOL=$<TARGET_FILE:cfgtool>")
