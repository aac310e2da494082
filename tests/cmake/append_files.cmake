# The append-file service. The idle close runs in a program of its own: it
# stands in for the monotonic clock, which the other tests keep real.
cfgsvc_test(append_files_test append_files_test.cpp)
cfgsvc_test(idle_close_test idle_close_test.cpp)
# Append-files reached through no symlink, and only regular files; with and
# without openat2. Symlinks, FIFOs and sockets of this kind are POSIX's.
if(NOT WIN32)
  cfgsvc_test(append_confinement_test append_confinement_test.cpp)
endif()
