# The mutable store and the maintenance of the local stores: their tests.
if(BUILD_TESTING AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/mutable/CMakeLists.txt")
  add_subdirectory(tests/mutable)
endif()
if(BUILD_TESTING AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/maintenance/CMakeLists.txt")
  add_subdirectory(tests/maintenance)
endif()
