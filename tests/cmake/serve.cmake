# cfgtool serve as a host: its folder lock, its address, its socket file and
# a failed save at the stop. Built on the end-to-end helpers of
# remote_e2e.cmake, with the real libtelvo.so, so under the same conditions.
if(NOT TARGET telvo OR NOT TARGET cfgtool)
  return()
endif()
cfgsvc_remote_e2e_test(serve_test serve_test.cpp ${PROJECT_SOURCE_DIR}/tools/cfgtool/remote_client.cpp
  ${PROJECT_SOURCE_DIR}/services/telvo/telvo_keys.cpp)
target_link_libraries(serve_test PRIVATE PkgConfig::ZMQ)
