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
