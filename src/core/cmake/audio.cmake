# The Ogg Opus codec: libopus codes the packets, libogg frames the pages. opus-tools is the
# peer of its tests (opusenc writes streams we read, opusdec reads streams we write).
pkg_check_modules(NALVO_OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(NALVO_OGG REQUIRED IMPORTED_TARGET ogg)

file(GLOB NALVO_AUDIO_CODEC_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/audio/*.cpp")
add_library(nalvo_ogg_opus STATIC ${NALVO_AUDIO_CODEC_SOURCES})
target_include_directories(nalvo_ogg_opus PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
target_link_libraries(nalvo_ogg_opus PUBLIC PkgConfig::NALVO_OPUS PkgConfig::NALVO_OGG)

set(NALVO_AUDIO_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio)

vesk_add_gtest(nalvo_ogg_opus_test
  SOURCES
    ${NALVO_AUDIO_TEST_DIR}/ogg_opus_codec_test.cpp
    ${NALVO_AUDIO_TEST_DIR}/ogg_opus_peer_test.cpp
    ${NALVO_AUDIO_TEST_DIR}/ogg_stream_builder.cpp
  LIBS nalvo_ogg_opus
  LABELS core)

# The reader's fuzz pass over the committed corpus (short in CI; NALVO_FUZZ_ITERATIONS for a
# longer run by hand).
vesk_add_gtest(nalvo_ogg_opus_fuzz_test
  SOURCES
    ${NALVO_AUDIO_TEST_DIR}/ogg_opus_fuzz_test.cpp
    ${NALVO_AUDIO_TEST_DIR}/ogg_stream_builder.cpp
  LIBS nalvo_ogg_opus nalvo_test_allocation_probe
  LABELS core)
target_compile_definitions(nalvo_ogg_opus_fuzz_test PRIVATE
  NALVO_OGG_CORPUS_DIR="${NALVO_AUDIO_TEST_DIR}/corpus")

# The same reader under coverage guidance, seeded with the corpus above.
vesk_add_fuzzer(ogg_opus
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/ogg_opus_fuzzer.cpp"
  LIBS nalvo_ogg_opus
  CORPUS "${NALVO_AUDIO_TEST_DIR}/corpus")
