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
# The index texts are read and written by a few sources of the workspace library. Built into
# a library of their own for the harnesses (and so kept out of the workspace library's
# batches), they spare them the version-control library, which does not link as a shared
# library under the fuzzer's sanitizers.
set(workspace_index_sources flat_json.cpp review_index.cpp workspace_records.cpp workspace_files.cpp
                            workspace_index_lock.cpp)
list(TRANSFORM workspace_index_sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace/")
set_source_files_properties(${workspace_index_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(nalvo_workspace_index_texts STATIC EXCLUDE_FROM_ALL ${workspace_index_sources})
target_include_directories(nalvo_workspace_index_texts PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/workspace")
target_link_libraries(nalvo_workspace_index_texts PUBLIC nalvo_core)
foreach(harness IN ITEMS workspace_index review_index)
  vesk_add_fuzzer(${harness}
    SOURCES "${core_fuzz_dir}/${harness}_fuzzer.cpp"
    LIBS nalvo_workspace_index_texts nalvo_test_allocation_probe
    INCLUDES "${CMAKE_CURRENT_SOURCE_DIR}/tests/support"
    CORPUS "${core_fuzz_dir}/corpus/${harness}")
endforeach()
