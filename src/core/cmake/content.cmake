# Content keys, content stores and the project package. The local and mirror stores, keys and
# packages are part of nalvo_core; the version-controlled store and the factories that build
# it call libdrav through drav.h and form nalvo_content_stores.

find_package(OpenSSL REQUIRED)
target_link_libraries(nalvo_core PUBLIC OpenSSL::Crypto)

file(GLOB NALVO_CONTENT_STORE_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/content/versioned/*.cpp")
add_library(nalvo_content_stores STATIC ${NALVO_CONTENT_STORE_SOURCES})
target_link_libraries(nalvo_content_stores PUBLIC nalvo_core drav)

set(NALVO_CONTENT_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/content)

# Content keys, with the system's sha256sum as the peer.
vesk_add_gtest(nalvo_content_key_test
  SOURCES ${NALVO_CONTENT_TEST_DIR}/content_key_test.cpp
  LIBS nalvo_core
  LABELS core)

vesk_add_gtest(nalvo_content_store_test
  SOURCES
    ${NALVO_CONTENT_TEST_DIR}/local_content_store_test.cpp
    ${NALVO_CONTENT_TEST_DIR}/drav_mirror_content_store_test.cpp
  LIBS nalvo_core drav_test_support
  LABELS core)

vesk_add_gtest(nalvo_project_test
  SOURCES
    ${NALVO_CONTENT_TEST_DIR}/project_test.cpp
    ${NALVO_CONTENT_TEST_DIR}/project_repository_test.cpp
    ${NALVO_CONTENT_TEST_DIR}/package_scene_test.cpp
  LIBS nalvo_core drav_test_support
  LABELS core)

vesk_add_gtest(nalvo_versioned_content_store_test
  SOURCES
    ${NALVO_CONTENT_TEST_DIR}/drav_content_store_test.cpp
    ${NALVO_CONTENT_TEST_DIR}/content_store_factory_test.cpp
  LIBS nalvo_content_stores drav_test_support
  LABELS core)

# The store's blocking read from the repository is switched on per process, so the test that
# reads blobs back through the library runs once more with the switch on.
add_test(NAME DravContentStoreTest.RepositoryReadsWithTheFallbackOn
  COMMAND nalvo_versioned_content_store_test --gtest_filter=DravContentStoreTest.*:-*FailureToOpen*
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
set_tests_properties(DravContentStoreTest.RepositoryReadsWithTheFallbackOn PROPERTIES
  ENVIRONMENT "NALVO_DRAV_BLOCKING_GET_FALLBACK=1" TIMEOUT 300 LABELS core)
