# Cooked formats: the scene snapshot, derived-artifact manifests, physics and GPU mesh artifacts and
# the zlib-compressed asset payloads.
find_package(ZLIB REQUIRED)
target_link_libraries(nalvo_core PUBLIC ZLIB::ZLIB)

vesk_add_gtest(nalvo_cooked_test
  SOURCES
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/physics_mesh_artifact_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/gpu_mesh_artifact_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/derived_artifact_manifest_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/cooked_scene_codec_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/cooked_asset_payload_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/cooked_patch_codec_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/derived_artifact_recipe_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/derived_artifact_selection_test.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/runtime_asset_closure_test.cpp"
  LIBS nalvo_core nalvo_test_allocation_probe
  LABELS core)

# The decoders' fuzz pass over the committed corpus (short in CI; NALVO_FUZZ_ITERATIONS for a
# longer run by hand).
vesk_add_gtest(nalvo_cooked_fuzz_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/cooked_fuzz_test.cpp"
  LIBS nalvo_core nalvo_test_allocation_probe
  LABELS core)
target_compile_definitions(nalvo_cooked_fuzz_test PRIVATE
  NALVO_COOKED_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/corpus")
