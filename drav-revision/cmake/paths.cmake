# Paths, working-copy instances, anchors, the global configuration and small utilities.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DRAV_REVISION_PATH_LIBS REQUIRED IMPORTED_TARGET icu-uc tomlplusplus)
target_link_libraries(drav_revision PRIVATE PkgConfig::DRAV_REVISION_PATH_LIBS)

vesk_add_gtest(drav_revision_path_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tests/util/relative_path_test.cpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/tests/util/utilities_test.cpp"
  LIBS drav_revision PkgConfig::DRAV_REVISION_PATH_LIBS drav_test_support
  LABELS drav)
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
