# Cooked formats: the scene snapshot, derived-artifact manifests, physics mesh artifacts.
vesk_add_gtest(nalvo_cooked_test
  SOURCES
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/physics_mesh_artifact_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/derived_artifact_manifest_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/cooked_scene_codec_test.cpp"
  LIBS nalvo_core nalvo_test_allocation_probe
  LABELS core)
