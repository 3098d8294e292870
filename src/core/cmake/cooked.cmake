# Cooked formats: tests.
vesk_add_gtest(nalvo_cooked_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/physics_mesh_artifact_test.cpp"
  LIBS nalvo_core
  LABELS core)
