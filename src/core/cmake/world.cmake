# The sparse-set registry, stable ids, the runtime registry, components, entity factory,
# live edits, transform math and the gizmo commit latch.

vesk_add_gtest(nalvo_world_registry_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/world/registry_test.cpp
  LIBS nalvo_core
  LABELS world)
