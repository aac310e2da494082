# Robustness under faults: saves killed with SIGKILL (TerminateProcess on
# Windows), saves whose file calls fail one by one through the support
# layer's fault seam, under a file size limit (a target held open on
# Windows) and on a full disk, many threads at once, and the replay of the
# fuzz corpora (tests/fuzz). The programs that drive the remote
# commands load the test remote-call library: its folder comes first on
# their library search path.
cfgsvc_test(crash_safety_test crash_safety_test.cpp)
cfgsvc_test(write_failure_test write_failure_test.cpp)

function(cfgsvc_robust_remote_test name)
  cfgsvc_test(${name} ${ARGN})
  add_dependencies(${name} telvo_fake)
  cfgsvc_test_environment(${name} ${CFGSVC_FAKES_DIR}/telvo ${CFGSVC_FAKES_DIR})
endfunction()

cfgsvc_robust_remote_test(stress_test stress_test.cpp)
cfgsvc_robust_remote_test(fuzz_replay_test fuzz/replay_test.cpp)
# Sixteen threads on one store: every value read is one that was written, whole.
cfgsvc_test(store_stress_test store_stress_test.cpp)
