# The API reference: HTML pages that Doxygen writes from drav.h, the whole public interface,
# built with the library and installed with it (share/doc/drav/reference/index.html).
find_package(Doxygen REQUIRED)
set(DRAV_REFERENCE_DIR "${PROJECT_BINARY_DIR}/docs/drav-reference")
set(DRAV_REFERENCE_HEADER "${CMAKE_CURRENT_SOURCE_DIR}/include/drav.h")
set(DRAV_REFERENCE_FILTER "${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/reference/header_filter.py")
configure_file(reference/Doxyfile.in "${CMAKE_CURRENT_BINARY_DIR}/Doxyfile" @ONLY)
# Written afresh each time so that no page of an older header stays behind.
add_custom_command(
  OUTPUT "${DRAV_REFERENCE_DIR}/html/index.html"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${DRAV_REFERENCE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${DRAV_REFERENCE_DIR}"
  COMMAND Doxygen::doxygen "${CMAKE_CURRENT_BINARY_DIR}/Doxyfile"
  DEPENDS "${DRAV_REFERENCE_HEADER}" reference/header_filter.py "${CMAKE_CURRENT_BINARY_DIR}/Doxyfile"
  COMMENT "Writing the API reference of libdrav from drav.h"
  VERBATIM)
add_custom_target(drav_reference ALL DEPENDS "${DRAV_REFERENCE_DIR}/html/index.html")
install(DIRECTORY "${DRAV_REFERENCE_DIR}/html/" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/drav/reference" COMPONENT drav)

# The reference a reader gets: every call with an entry that says what it does and returns, the
# shared rules on the main page, and no link Doxygen could not follow.
if(BUILD_TESTING)
  add_test(NAME drav_reference_complete
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/reference/check_reference.py"
      --html "${DRAV_REFERENCE_DIR}/html" --header "${DRAV_REFERENCE_HEADER}"
      --warnings "${DRAV_REFERENCE_DIR}/warnings.log")
  set_tests_properties(drav_reference_complete PROPERTIES LABELS drav TIMEOUT 120)
endif()
