# The task runtime, compute pool and file locks: standalone Asio (header-only) and oneTBB.
find_package(TBB REQUIRED)
target_compile_definitions(drav_base PUBLIC ASIO_STANDALONE)
target_link_libraries(drav_base PUBLIC TBB::tbb Threads::Threads)

vesk_add_gtest(drav_base_runtime_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/budget_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/task_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/sync_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/channel_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/lifecycle_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/scheduler_test.cpp
  LIBS drav_base
  LABELS drav_base)

vesk_add_gtest(drav_base_fs_lock_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/fs_lock_test.cpp
  LIBS drav_base
  LABELS drav_base)

# A process that exits while the thread that built the compute pool is ending.
if(BUILD_TESTING)
  add_executable(drav_base_compute_exit_child ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/compute_exit_child.cpp)
  target_link_libraries(drav_base_compute_exit_child PRIVATE drav_base)
  add_dependencies(drav_base_runtime_tests drav_base_compute_exit_child)
  target_compile_definitions(drav_base_runtime_tests PRIVATE
    "COMPUTE_EXIT_CHILD_PATH=\"$<TARGET_FILE:drav_base_compute_exit_child>\"")
  # A library the runtime tests load as the runtime loads its own, during a call.
  add_library(drav_base_exit_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/exit_probe.cpp)
  add_dependencies(drav_base_runtime_tests drav_base_exit_probe)
  target_compile_definitions(drav_base_runtime_tests PRIVATE
    "EXIT_PROBE_PATH=\"$<TARGET_FILE:drav_base_exit_probe>\"")
endif()
