# Build-wide settings and the small helpers every folder uses.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 99)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Nothing is exported unless it says so: libdrav's interface marks itself.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# GCC 12 at -O2 and above raises these flow-based warnings on standard-library code it has
# inlined (string concatenation, optional and shared_ptr copies) where no such access can
# happen, about fifty of them across the release tree. The sanitizer build, at -O1, keeps them
# on and stays free of them, so real cases are still reported there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT VESK_SANITIZE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread> $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-use-after-free>)
endif()

# Static components are thin archives, which name their object files instead of copying them:
# the sanitizer build's objects are several gigabytes, and copying them into archives took
# minutes of disk time and as much disk again.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# lld when installed: on the sanitizer build's largest links (libdrav.so, test programs that
# hold the whole library) GNU ld took about three times its processor time and four to five
# times its wall time.
option(VESK_USE_LLD "Link with lld when it is installed" ON)
if(VESK_USE_LLD)
  find_program(VESK_LLD_PROGRAM NAMES ld.lld)
  if(VESK_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

option(VESK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VESK_SANITIZE=1)
  # Line tables are all the sanitizers' reports need (functions, files, lines, inlined frames);
  # full variable information costs a quarter of this build's compile time and most of its disk.
  # Debug builds keep it.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-g1>)
  # The null and alignment checks instrument every load and store: they were a third of the
  # compile time of the heaviest files. A null dereference still ends the test with the address
  # sanitizer's report and stack; the other undefined-behaviour checks stay.
  add_compile_options(-fno-sanitize=null,alignment)
  # -O1 compiles a fifth faster than -O2 and is the level the address sanitizer is meant to run
  # at; the tests spend little of their time in optimised loops. Debug builds keep -O0.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-O1>)
endif()

# Components that call this compile their sources in batches of eight, one compiler run a batch.
# Their sources share heavy templates (results, error sets, coroutine tasks), and every
# translation unit generated its own copies of the same instantiations: batching cut the
# processor time of a folder's files to about a third, and their objects with it. A source
# whose file-local names collide with a neighbour's is kept out with SKIP_UNITY_BUILD_INCLUSION.
option(VESK_UNITY_BUILD "Compile the library's components in batches of sources" ON)
function(vesk_batch_sources target)
  if(VESK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # In a batch every source but the first counts as an included file, so GCC takes a
    # coroutine frame that holds a file-local lambda for a header type with no linkage.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
include(GoogleTest)

# Adds a folder when it has a CMakeLists.txt, so areas appear as their code arrives.
function(vesk_add_area dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate child folder that has a CMakeLists.txt, in name order.
function(vesk_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A static component of libdrav: compiled position-independent with hidden symbols and
# linked into the shared library by drav/.
function(drav_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY DRAV_COMPONENTS ${name})
endfunction()

# A GoogleTest program registered with ctest. Tests are listed when ctest runs, not at build time.
function(vesk_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# A Google Benchmark program: built with everything, run by hand (scripts/bench.sh).
function(vesk_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()
