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

# Coverage-guided harnesses of the same decoders, seeded with the corpus above.
set(cooked_corpus "${CMAKE_CURRENT_SOURCE_DIR}/tests/cooked/corpus")
foreach(pair IN ITEMS cooked_snapshot:snapshot live_edit_patch:patch authoring_preview:preview
                      derived_artifact_manifest:manifest derived_artifact_recipe:recipe physics_mesh:physics-mesh
                      gpu_mesh:gpu-mesh-artifact cooked_asset_payload:asset-payload)
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 harness)
  list(GET parts 1 folder)
  set(extra "")
  if(harness STREQUAL "gpu_mesh")
    set(extra "${cooked_corpus}/gpu-mesh-fragment")
  endif()
  vesk_add_fuzzer(${harness}
    SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${harness}_fuzzer.cpp"
    LIBS nalvo_core nalvo_test_allocation_probe
    INCLUDES "${CMAKE_CURRENT_SOURCE_DIR}/tests/support"
    CORPUS "${cooked_corpus}/${folder}" ${extra})
endforeach()
