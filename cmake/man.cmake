# The man pages: scdoc sources in docs/man, turned into compressed roff at
# build time (target `man`, part of `all`) and installed under share/man.
# Without scdoc they are left out, with a message.
find_program(CFGSVC_SCDOC scdoc)
find_program(CFGSVC_GZIP gzip)
if(WIN32 OR NOT CFGSVC_SCDOC OR NOT CFGSVC_GZIP)
  if(NOT WIN32)
    message(STATUS "man pages left out: scdoc or gzip is missing (scripts/setup test installs it)")
  endif()
  return()
endif()

set(CFGSVC_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(CFGSVC_MAN_PAGES "")
# cfgsvc_man_page(NAME SECTION COMPONENT): docs/man/NAME.SECTION.scd to
# man/NAME.SECTION.gz, installed with COMPONENT.
function(cfgsvc_man_page name section component)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
  set(page ${CFGSVC_MAN_DIR}/${name}.${section}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CFGSVC_MAN_DIR}
    COMMAND sh -c "\"$1\" < \"$2\" | \"$3\" -9n > \"$4\"" sh
            ${CFGSVC_SCDOC} ${source} ${CFGSVC_GZIP} ${page}
    DEPENDS ${source}
    COMMENT "man page ${name}(${section})"
    VERBATIM)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(CFGSVC_MAN_PAGES ${CFGSVC_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()

cfgsvc_man_page(cfgsvc 3 development)
if(TARGET cfgtool)
  cfgsvc_man_page(cfgtool 1 tools)
endif()
add_custom_target(man ALL DEPENDS ${CFGSVC_MAN_PAGES})
