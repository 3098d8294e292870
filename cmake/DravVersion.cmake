# libdrav's version, read from the one place it is written: the DRAV_VERSION_* lines of
# drav/include/drav.h. The shared library's version and soname, the symbol version node, the
# pkg-config file, the CMake package and the transport's user agent all take it from here, and
# drav_version() returns the header's DRAV_VERSION_STRING.
file(STRINGS "${PROJECT_SOURCE_DIR}/drav/include/drav.h" drav_version_lines
     REGEX "^#define DRAV_VERSION_(MAJOR|MINOR|PATCH|BUILD) [0-9]+$")
foreach(part MAJOR MINOR PATCH BUILD)
  set(DRAV_VERSION_${part} "")
  foreach(line IN LISTS drav_version_lines)
    if(line MATCHES "^#define DRAV_VERSION_${part} ([0-9]+)$")
      set(DRAV_VERSION_${part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(DRAV_VERSION_${part} STREQUAL "")
    message(FATAL_ERROR "drav.h does not define DRAV_VERSION_${part}")
  endif()
endforeach()
set(DRAV_VERSION "${DRAV_VERSION_MAJOR}.${DRAV_VERSION_MINOR}.${DRAV_VERSION_PATCH}")
set(DRAV_VERSION_TEXT "${DRAV_VERSION}+${DRAV_VERSION_BUILD}")
set(DRAV_SOVERSION "${DRAV_VERSION_MAJOR}")
