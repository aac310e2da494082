# cfgtool's file subcommands, run as a program, and its in-place editor.
# cfgtool is built on ZeroMQ, for Linux only here, and only with
# CFGSVC_TOOLS.
if(NOT TARGET cfgtool)
  return()
endif()
foreach(name cfgtool_test cfgtool_lock_test)
  cfgsvc_test(${name} ${name}.cpp)
  add_dependencies(${name} cfgtool)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "CFGSVC_CFGTOOL=$<TARGET_FILE:cfgtool>;CFGSVC_VERSION=${PROJECT_VERSION}")
endforeach()
cfgsvc_test(cfgtool_edit_test cfgtool_edit_test.cpp ${PROJECT_SOURCE_DIR}/tools/cfgtool/file_edit.cpp)
target_include_directories(cfgtool_edit_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/cfgtool)
