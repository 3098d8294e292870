# Project workspaces and reviews: workspaces as branches of the project's repository, reached
# through drav.h only, and the review and comment index files. The workspace manager calls
# libdrav, so it builds into its own target beside nalvo_core.

# The index texts (the flat JSON reader, the review and workspace indexes, their files and their
# lock) need nothing of libdrav: a library of their own, which the workspace library and the
# fuzz harnesses of the index readers both link.
set(NALVO_WORKSPACE_INDEX_SOURCES flat_json.cpp review_index.cpp workspace_records.cpp workspace_files.cpp
                                  workspace_index_lock.cpp)
list(TRANSFORM NALVO_WORKSPACE_INDEX_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace/")
add_library(nalvo_workspace_index_texts STATIC ${NALVO_WORKSPACE_INDEX_SOURCES})
target_include_directories(nalvo_workspace_index_texts PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace")
target_link_libraries(nalvo_workspace_index_texts PUBLIC nalvo_core)

file(GLOB NALVO_WORKSPACE_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace/*.cpp")
list(REMOVE_ITEM NALVO_WORKSPACE_SOURCES ${NALVO_WORKSPACE_INDEX_SOURCES})
add_library(nalvo_workspaces STATIC ${NALVO_WORKSPACE_SOURCES})
target_include_directories(nalvo_workspaces PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace")
target_link_libraries(nalvo_workspaces PUBLIC nalvo_core nalvo_workspace_index_texts drav)

set(NALVO_WORKSPACE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/workspace)

vesk_add_gtest(nalvo_workspace_records_test
  SOURCES
    ${NALVO_WORKSPACE_TEST_DIR}/workspace_records_test.cpp
    ${NALVO_WORKSPACE_TEST_DIR}/project_files_test.cpp
    ${NALVO_WORKSPACE_TEST_DIR}/review_records_test.cpp
    ${NALVO_WORKSPACE_TEST_DIR}/review_operations_test.cpp
    ${NALVO_WORKSPACE_TEST_DIR}/drav_binding_test.cpp
    ${NALVO_WORKSPACE_TEST_DIR}/workspace_local_test.cpp
  LIBS nalvo_workspaces drav_test_support
  LABELS core)

# End to end against the library's gRPC test remote, run as a process of its own.
vesk_add_gtest(nalvo_workspace_remote_test
  SOURCES ${NALVO_WORKSPACE_TEST_DIR}/workspace_remote_test.cpp
  LIBS nalvo_workspaces drav_test_support
  LABELS core
  TIMEOUT 600)
if(BUILD_TESTING)
  target_include_directories(nalvo_workspace_remote_test PRIVATE "${PROJECT_SOURCE_DIR}/drav/tests/support")
  add_dependencies(nalvo_workspace_remote_test drav_test_remote_server)
  target_compile_definitions(nalvo_workspace_remote_test PRIVATE
    "REMOTE_SERVER_PATH=\"$<TARGET_FILE:drav_test_remote_server>\"")
endif()

# The indexes under SIGKILL, with a writer program that the test starts and kills.
add_executable(nalvo_workspace_index_kill_child ${NALVO_WORKSPACE_TEST_DIR}/index_kill_child.cpp)
target_link_libraries(nalvo_workspace_index_kill_child PRIVATE nalvo_workspaces)
vesk_add_gtest(nalvo_workspace_index_kill_test
  SOURCES ${NALVO_WORKSPACE_TEST_DIR}/index_kill_test.cpp
  LIBS nalvo_workspaces drav_test_support
  LABELS core)
add_dependencies(nalvo_workspace_index_kill_test nalvo_workspace_index_kill_child)
target_compile_definitions(nalvo_workspace_index_kill_test PRIVATE
  "KILL_CHILD_PATH=\"$<TARGET_FILE:nalvo_workspace_index_kill_child>\"")

# Compiled in batches of sources, as the library is.
vesk_batch_sources(nalvo_workspaces)
# These define file-local helpers under the same names as a neighbour's.
set_source_files_properties(src/workspace/project_reviews.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
