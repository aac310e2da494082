# The remote commands from end to end, with the real libtelvo.so: found
# through LD_LIBRARY_PATH in its own build folder, never among the fakes.
# The real remote-call library and cfgtool are built on ZeroMQ, for Linux
# only here; they need CFGSVC_REMOTE and CFGSVC_TOOLS.
if(NOT TARGET telvo OR NOT TARGET cfgtool)
  return()
endif()

# The thread sanitizer waits a second at every exit by default; the tests
# start cfgtool dozens of times.
set(CFGSVC_E2E_ENV "")
if(CFGSVC_SANITIZE MATCHES thread)
  set(CFGSVC_E2E_ENV
    ";TSAN_OPTIONS=atexit_sleep_ms=50 suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan_zmq.supp")
endif()

function(cfgsvc_remote_e2e_test name)
  cfgsvc_test(${name} ${ARGN})
  add_dependencies(${name} telvo cfgtool)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/cfgtool)
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 ENVIRONMENT
    "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:telvo>;CFGSVC_CFGTOOL=$<TARGET_FILE:cfgtool>;CFGSVC_TEST_SRC=${CMAKE_CURRENT_SOURCE_DIR}${CFGSVC_E2E_ENV}")
endfunction()

cfgsvc_remote_e2e_test(remote_e2e_test remote_e2e_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/cfgtool/remote_client.cpp
  ${PROJECT_SOURCE_DIR}/services/telvo/telvo_keys.cpp)
target_link_libraries(remote_e2e_test PRIVATE PkgConfig::ZMQ)
# Broken and hostile peers, raw clients of the framing, keys and listeners.
cfgsvc_remote_e2e_test(remote_transport_test remote_transport_test.cpp
  ${PROJECT_SOURCE_DIR}/tools/cfgtool/remote_client.cpp
  ${PROJECT_SOURCE_DIR}/services/telvo/telvo_keys.cpp)
# Its raw CURVE client (zmtp_curve.h) boxes with libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(remote_transport_test PRIVATE PkgConfig::ZMQ PkgConfig::SODIUM)
# The host of these cycles is the test program, which must not bring ZeroMQ in.
cfgsvc_remote_e2e_test(remote_cycle_test remote_cycle_test.cpp)

# libtelvo.so exports the five entry points and nothing else.
add_test(NAME telvo_exports_test COMMAND sh -c
  "nm -D --defined-only \"$1\" | awk '{print $3}' | sort | tr '\\n' ' ' | grep -qx 'proxy_regist_fun telvo_pop_param telvo_pop_string telvo_push_param telvo_push_string '"
  sh $<TARGET_FILE:telvo>)

# The request reader and the pops, built in without the sockets.
cfgsvc_test(telvo_wire_test telvo_wire_test.cpp ${PROJECT_SOURCE_DIR}/services/telvo/telvo_call.cpp)
