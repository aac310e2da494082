# The remote command bridge, tested against a stand-in remote-call library.
# It is built in variants that leave entry points out, each as libtelvo.so
# (telvo.dll) in a folder of its own under the fakes folder; a test program
# finds the one it needs first on its library search path. Built for the
# tests only.
function(cfgsvc_telvo_fake folder)
  cfgsvc_fake(${folder}_fake telvo ${CFGSVC_FAKES_DIR}/${folder}
    ${CMAKE_CURRENT_SOURCE_DIR}/fakes/telvo_fake.cpp)
  target_compile_definitions(${folder}_fake PRIVATE ${ARGN})
endfunction()

cfgsvc_telvo_fake(telvo)
cfgsvc_telvo_fake(telvo_noreg TELVO_FAKE_NO_REGIST)
cfgsvc_telvo_fake(telvo_nopop TELVO_FAKE_NO_POP_PARAM)
cfgsvc_telvo_fake(telvo_partial TELVO_FAKE_NO_PUSH_PARAM TELVO_FAKE_NO_POP_STRING)

# cfgsvc_remote_test(NAME VARIANT SOURCES...): a test program that loads the
# variant's telvo library, and the logging one from the fakes folder.
function(cfgsvc_remote_test name variant)
  cfgsvc_test(${name} ${ARGN})
  add_dependencies(${name} ${variant}_fake)
  cfgsvc_test_environment(${name} ${CFGSVC_FAKES_DIR}/${variant} ${CFGSVC_FAKES_DIR})
endfunction()

cfgsvc_remote_test(remote_test telvo remote_test.cpp)
cfgsvc_remote_test(remote_longpath_test telvo remote_longpath_test.cpp)
cfgsvc_remote_test(remote_noreg_test telvo_noreg remote_noreg_test.cpp)
cfgsvc_remote_test(remote_nopop_test telvo_nopop remote_nopop_test.cpp)
cfgsvc_remote_test(remote_partial_test telvo_partial remote_partial_test.cpp)
