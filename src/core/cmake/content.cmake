# Content keys: tests, with the system's sha256sum as the peer.
vesk_add_gtest(nalvo_content_key_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/content/content_key_test.cpp"
  LIBS nalvo_core
  LABELS core)
