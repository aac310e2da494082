# cfgtool fleet against a real etcd cluster (Debian's etcd-server and
# etcd-client, installed by scripts/setup). After remote_e2e.cmake, whose
# function it uses.
if(WIN32)
  return()
endif()
cfgsvc_remote_e2e_test(fleet_test fleet_test.cpp)
target_link_libraries(fleet_test PRIVATE cfgtool_remote_client cfgtool_etcd_client)
