# Paths, working-copy instances, anchors, the global configuration and small utilities.

# The TOML texts are read back by Python's tomllib, a reader independent of the library's.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
vesk_add_gtest(drav_revision_path_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/util/relative_path_test.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/tests/util/utilities_test.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/tests/util/toml_string_test.cpp"
  LIBS drav_revision drav_test_support
  LABELS drav)
target_compile_definitions(drav_revision_path_test PRIVATE "PYTHON3_EXECUTABLE=\"${Python3_EXECUTABLE}\"")
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/global/global_config_test.cpp")
  vesk_add_gtest(drav_revision_global_config_test
    SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/global/global_config_test.cpp"
    LIBS drav_revision
    LABELS drav)
endif()
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/instance/instance_anchor_test.cpp")
  vesk_add_gtest(drav_revision_instance_test
    SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/instance/instance_anchor_test.cpp"
    LIBS drav_revision drav_test_support
    LABELS drav)
endif()
