# Coverage-guided harnesses of the binary reader, the payload codecs and the project's JSON
# readers, each seeded with its corpus folder under tests/fuzz/corpus.
set(core_fuzz_dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz")
foreach(harness IN ITEMS binary_reader component_payloads vertex_buffer mesh_geometry cooked_font project_manifest)
  vesk_add_fuzzer(${harness}
    SOURCES "${core_fuzz_dir}/${harness}_fuzzer.cpp"
    LIBS nalvo_core nalvo_test_allocation_probe
    INCLUDES "${CMAKE_CURRENT_SOURCE_DIR}/tests/support"
    CORPUS "${core_fuzz_dir}/corpus/${harness}")
endforeach()
# The index readers' harnesses link the index texts' library, which spares them libdrav: it does
# not link as a shared library under the fuzzer's sanitizers.
foreach(harness IN ITEMS workspace_index review_index)
  vesk_add_fuzzer(${harness}
    SOURCES "${core_fuzz_dir}/${harness}_fuzzer.cpp"
    LIBS nalvo_workspace_index_texts nalvo_test_allocation_probe
    INCLUDES "${CMAKE_CURRENT_SOURCE_DIR}/tests/support" "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace"
    CORPUS "${core_fuzz_dir}/corpus/${harness}")
endforeach()
