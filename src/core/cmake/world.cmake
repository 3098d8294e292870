# The sparse-set registry, stable ids, the runtime registry, components, entity factory,
# live edits, transform math and the gizmo commit latch.

vesk_add_gtest(nalvo_world_registry_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/registry_test.cpp
  LIBS nalvo_core
  LABELS world)

vesk_add_gtest(nalvo_world_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/stable_id_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/runtime_registry_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/live_edit_applier_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/transform_math_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/transform_hierarchy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/gizmo_commit_latch_test.cpp
  LIBS nalvo_core
  LABELS world)
