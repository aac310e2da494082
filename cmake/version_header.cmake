# The version macros of include/cfgsvc.h come from project(VERSION), the
# project's one version: the block is rewritten at configure time when they
# differ, so the header in the source tree always states the version built.
set(CFGSVC_HEADER ${PROJECT_SOURCE_DIR}/include/cfgsvc.h)
file(READ ${CFGSVC_HEADER} CFGSVC_HEADER_TEXT)
set(CFGSVC_VERSION_BLOCK
"#define CFGSVC_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define CFGSVC_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define CFGSVC_VERSION_PATCH ${PROJECT_VERSION_PATCH}
#define CFGSVC_VERSION_STRING \"${PROJECT_VERSION}\"
")
string(REGEX REPLACE "#define CFGSVC_VERSION_MAJOR[^/]*/\\* \\(end of the version\\)"
  "${CFGSVC_VERSION_BLOCK}/* (end of the version)" CFGSVC_HEADER_NEW "${CFGSVC_HEADER_TEXT}")
if(NOT CFGSVC_HEADER_NEW STREQUAL CFGSVC_HEADER_TEXT)
  file(WRITE ${CFGSVC_HEADER} "${CFGSVC_HEADER_NEW}")
  message(STATUS "include/cfgsvc.h: version macros set to ${PROJECT_VERSION}")
endif()
