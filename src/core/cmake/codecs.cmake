# Binary streams and the payload codecs: plain components, materials, UI components, mesh
# geometry (with our version-1 vertex codec beside the system meshoptimizer), texture
# images and cooked fonts.

find_package(meshoptimizer REQUIRED CONFIG)
target_link_libraries(nalvo_core PUBLIC meshoptimizer::meshoptimizer)

set(NALVO_CODECS_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/codecs)

# The largest-allocation probe of the decoder tests; it replaces the global operator new of
# every test program that links it.
add_library(nalvo_test_allocation_probe STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/allocation_probe.cpp)
target_include_directories(nalvo_test_allocation_probe PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)

vesk_add_gtest(nalvo_codecs_test
  SOURCES
    ${NALVO_CODECS_TEST_DIR}/binary_stream_test.cpp
    ${NALVO_CODECS_TEST_DIR}/component_payloads_test.cpp
    ${NALVO_CODECS_TEST_DIR}/material_payload_test.cpp
    ${NALVO_CODECS_TEST_DIR}/ui_payloads_test.cpp
    ${NALVO_CODECS_TEST_DIR}/texture_font_payloads_test.cpp
    ${NALVO_CODECS_TEST_DIR}/mesh_geometry_payload_test.cpp
    ${NALVO_CODECS_TEST_DIR}/payload_fuzz_test.cpp
    ${NALVO_CODECS_TEST_DIR}/payload_bytes_test.cpp
  LIBS nalvo_core nalvo_test_allocation_probe
  LABELS codecs)
target_compile_definitions(nalvo_codecs_test PRIVATE
  NALVO_COMPONENT_PAYLOAD_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/component_payloads"
  NALVO_PAYLOAD_BYTES_GOLDEN="${NALVO_CODECS_TEST_DIR}/golden/payload_bytes.txt")

# The reference vertex and index codec runs under Node; scripts/deps.d/core-codecs.sh
# installs it next to the peer script.
find_program(VESK_NODE_EXECUTABLE node)
vesk_add_gtest(nalvo_codecs_peer_test
  SOURCES
    ${NALVO_CODECS_TEST_DIR}/vertex_codec_peer_test.cpp
    ${NALVO_CODECS_TEST_DIR}/gpu_mesh_artifact_peer_test.cpp
    ${NALVO_CODECS_TEST_DIR}/codec_peer.cpp
  LIBS nalvo_core
  LABELS codecs)
target_compile_definitions(nalvo_codecs_peer_test PRIVATE
  VESK_NODE_EXECUTABLE="${VESK_NODE_EXECUTABLE}"
  VESK_CODEC_PEER_SCRIPT="${NALVO_CODECS_TEST_DIR}/node/codec_peer.mjs")
