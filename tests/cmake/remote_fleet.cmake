# cfgtool fleet against a real etcd cluster (Debian's etcd-server and
# etcd-client, installed by scripts/setup). After remote_e2e.cmake, whose
# function it uses.
if(WIN32)
  return()
endif()
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
cfgsvc_remote_e2e_test(fleet_test fleet_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/cfgtool/fleet_etcd.cpp
  ${PROJECT_SOURCE_DIR}/tools/cfgtool/remote_client.cpp)
target_link_libraries(fleet_test PRIVATE nng::nng CURL::libcurl nlohmann_json::nlohmann_json)
