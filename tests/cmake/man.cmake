# The man pages render without errors, and cfgtool(1) names every subcommand
# and option that cfgtool's --help lists.
if(NOT TARGET man)
  return()
endif()
find_program(CFGSVC_MANDOC mandoc)
find_program(CFGSVC_MAN man)
if(NOT CFGSVC_MANDOC OR NOT CFGSVC_MAN)
  message(STATUS "man_test left out: mandoc or man is missing (scripts/setup test installs them)")
  return()
endif()
set(CFGSVC_MAN_TOOL "")
if(TARGET cfgtool)
  set(CFGSVC_MAN_TOOL $<TARGET_FILE:cfgtool>)
endif()
add_test(NAME man_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_check.sh
  "${CFGSVC_MAN_TOOL}" ${CFGSVC_MAN_PAGES})
