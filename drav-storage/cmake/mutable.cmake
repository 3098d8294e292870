# The mutable store and the maintenance of the local stores: their tests.
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/mutable/CMakeLists.txt")
  add_subdirectory(tests/mutable)
endif()
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/maintenance/CMakeLists.txt")
  add_subdirectory(tests/maintenance)
endif()
