# Helpers shared by the library's test programs (header-only).
if(BUILD_TESTING)
  add_library(drav_test_support INTERFACE)
  target_include_directories(drav_test_support INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/tests/support")
endif()
