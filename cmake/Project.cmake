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

# What to build: libdrav always; the player, its tools and demo (VESK_BUILD_PLAYER), the tests
# (BUILD_TESTING, as CTest names it) and the benchmarks (VESK_BUILD_BENCHMARKS) on choice. A
# library-only build needs only the library's packages (scripts/install-deps.sh --library).
option(VESK_BUILD_PLAYER "Build the player, its content tools and the demo service" ON)
option(BUILD_TESTING "Build the tests and register them with ctest" ON)
option(VESK_BUILD_BENCHMARKS "Build the Google Benchmark programs of bench/" ON)

# In the build tree, programs find libdrav by run paths relative to themselves, so a tree can be
# moved; installed programs find it in ../lib of their own folder (vesk_install_program).
include(GNUInstallDirs)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# Installs a program into bin/ of the prefix with the run path $ORIGIN/../lib, so that the
# installed tree keeps working wherever the prefix is moved or packaged. The program is linked
# with that run path in the build tree too, where it sits in bin/ beside lib/: a build run path
# that CMake rewrote at install would be padded with empty entries, which the loader reads as
# the current directory.
function(vesk_install_program target)
  set(run_path "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    string(APPEND run_path ":$ORIGIN/../lib")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${run_path}" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endfunction()

include(BuildJobs)
include(DravVersion)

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
  # at. The library's code is compiled at -Og instead (vesk_library_compile_options). Debug
  # builds keep -O0.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-O1>)
  # Every test program holds most of the library, and its line tables' names (long template
  # names) were most of each program's size: compressed, a program takes about 40 % of the disk
  # and links in the same time. The sanitizers' reports read compressed sections.
  add_link_options(-Wl,--compress-debug-sections=zlib)
  # The sanitizers' static data (source locations, type descriptors, global descriptors) is full
  # of pointers: a position-independent test program carried three million relocations (80 MB)
  # that the loader applied to 100 MB of data pages, copying each, at the start of every test.
  # At fixed addresses the program is a fifth smaller, links faster and starts in half the time.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Components that call this compile their sources in batches of eight, one compiler run a batch.
# Their sources share heavy templates (results, error sets, coroutine tasks), and every
# translation unit generated its own copies of the same instantiations: batching cut the
# processor time of a folder's files to a third to a half, and their objects with it. A source
# whose file-local names collide with a neighbour's is kept out with SKIP_UNITY_BUILD_INCLUSION.
#
# The batch files are written here rather than by CMake's own unity build, whose files include
# their sources by absolute path and name each source by a hash of that path: a clone at another
# path then missed the compiler cache on every batch. These include their sources relative to the
# component's folder and number them, so every clone writes the same bytes.
#
# LOCAL_NAMES lists file-local names that many of the target's sources define for the same
# purpose (their log target, their result alias): inside a batch each source sees them renamed
# to a name of its own, so the sources keep their short local names and still share a batch.
option(VESK_UNITY_BUILD "Compile the components in batches of sources" ON)
function(vesk_batch_sources target)
  if(NOT VESK_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 batch "" "" "LOCAL_NAMES")
  # Deferred to the end of the folder, so properties set after this call (sources kept out of
  # the batches) are seen.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vesk_write_batches [[${target}]] [[${batch_LOCAL_NAMES}]])")
  # A batch takes several times the compiler memory of one source (see BuildJobs.cmake).
  vesk_heavy_compiles(${target})
  # In a batch every source but the first counts as an included file, so GCC takes a
  # coroutine frame that holds a file-local lambda for a header type with no linkage.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

function(vesk_write_batches target local_names)
  get_target_property(sources ${target} SOURCES)
  set(members)
  foreach(src IN LISTS sources)
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${src}" GENERATED)
    if(src MATCHES "\\.cpp$" AND NOT skip AND NOT generated)
      list(APPEND members "${src}")
    endif()
  endforeach()
  set(define_names "")
  set(undefine_names "")
  foreach(name IN LISTS local_names)
    string(APPEND define_names "#define ${name} VESK_BATCH_JOIN(${name}, VESK_BATCH_SOURCE_ID)\n")
    string(APPEND undefine_names "#undef ${name}\n")
  endforeach()
  list(LENGTH members count)
  set(index 0)
  set(batch 0)
  set(content "")
  set(batch_files)
  foreach(src IN LISTS members)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    math(EXPR in_batch "${index} % 8")
    string(APPEND content "#define VESK_BATCH_SOURCE_ID s${in_batch}\n${define_names}#include \"${rel}\"\n${undefine_names}#undef VESK_BATCH_SOURCE_ID\n")
    set_source_files_properties("${src}" PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR index "${index} + 1")
    math(EXPR in_batch "${index} % 8")
    if(in_batch EQUAL 0 OR index EQUAL count)
      set(file "${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "// Generated: one compiler run for these sources.\n#define VESK_BATCH_JOIN2(a, b) a##_##b\n#define VESK_BATCH_JOIN(a, b) VESK_BATCH_JOIN2(a, b)\n${content}" @ONLY)
      list(APPEND batch_files "${file}")
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${batch_files})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(BUILD_TESTING)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VESK_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
endif()

# Adds the folder's tests/ when the tests are built.
macro(vesk_add_tests)
  if(BUILD_TESTING AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt")
    add_subdirectory(tests)
  endif()
endmacro()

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

# The library's code under the sanitizers: -Og, the optimisations that keep code debuggable. Its
# batches compiled a quarter faster than at -O1 (41.8 against 31.1 processor-minutes for the
# whole library), and its tests, which wait on the disk and on child processes far more than they
# compute, ran in the same time. The player's code keeps -O1: its world tests ran 1.6 times
# longer at -Og, for a tenth of the library's saving.
function(vesk_library_compile_options target)
  if(VESK_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
  endif()
endfunction()

# A static component of libdrav: compiled position-independent with hidden symbols and
# linked into the shared library by drav/.
function(drav_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  vesk_library_compile_options(${name})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY DRAV_COMPONENTS ${name})
endfunction()

# Test sources compile unoptimised under the sanitizers: they are half of that build's compile
# time, and optimising them cost a fifth more of it (a test source took 22 s at -O1 and 16 s at
# -O0) while the tests ran a tenth faster. The code they test keeps its own level.
function(vesk_test_compile_options target)
  if(VESK_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# A GoogleTest program registered with ctest. Tests are listed when ctest runs, not at build time.
#
# Inside a folder that named a test program with vesk_test_program, the tests join that program
# instead: each keeps its own object library (its sources compile with its own definitions, include
# folders and libraries, set on it by name as before), and the program links them all once. The
# library's components are linked into every program that tests them, and under the sanitizers
# such a program is a few hundred megabytes: one link for a whole area instead of one a test file.
function(vesk_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    # Without the tests the name still stands for an empty target, so that a folder's settings
    # of its test (definitions, dependencies) need no condition of their own.
    set(nothing "${PROJECT_BINARY_DIR}/CMakeFiles/vesk_no_test.cpp")
    if(NOT EXISTS "${nothing}")
      file(WRITE "${nothing}" "")
    endif()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL "${nothing}")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(VESK_TEST_PROGRAM)
    add_library(${name} OBJECT ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    # Compiled as a program's code (the compiler's default, position-independent executable),
    # not as a shared library's.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    vesk_test_compile_options(${name})
    set(program ${VESK_TEST_PROGRAM})
    set_property(GLOBAL APPEND PROPERTY VESK_TEST_PROGRAM_${program}_PARTS ${name})
    set_property(GLOBAL APPEND PROPERTY VESK_TEST_PROGRAM_${program}_LABELS ${ARG_LABELS})
    get_property(timeout GLOBAL PROPERTY VESK_TEST_PROGRAM_${program}_TIMEOUT)
    if(NOT timeout OR ARG_TIMEOUT GREATER timeout)
      set_property(GLOBAL PROPERTY VESK_TEST_PROGRAM_${program}_TIMEOUT ${ARG_TIMEOUT})
    endif()
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  vesk_test_compile_options(${name})
  # A value-parameterised test is named by its index or by its suite's name generator, not by
  # its value as gtest prints it: a value gtest cannot print is a dump of its bytes (addresses
  # among them), which gave names of some 350 columns, changing from build to build, that
  # widened every line of ctest's output.
  # SERIAL: the program's tests run with nothing else beside them.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
endfunction()

# Gathers the tests this folder and its children add with vesk_add_gtest into one program, made
# once the folder is done. Each test keeps the longest timeout among the program's tests: ctest
# sets one per program.
macro(vesk_test_program program)
  set(VESK_TEST_PROGRAM ${program})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vesk_make_test_program [[${program}]])")
endmacro()

function(vesk_make_test_program program)
  get_property(parts GLOBAL PROPERTY VESK_TEST_PROGRAM_${program}_PARTS)
  get_property(labels GLOBAL PROPERTY VESK_TEST_PROGRAM_${program}_LABELS)
  get_property(timeout GLOBAL PROPERTY VESK_TEST_PROGRAM_${program}_TIMEOUT)
  if(NOT parts)
    return()
  endif()
  list(REMOVE_DUPLICATES labels)
  add_executable(${program})
  target_link_libraries(${program} PRIVATE ${parts} GTest::gtest_main)
  # Named as vesk_add_gtest names its tests.
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
endfunction()

# A Google Benchmark program: built with everything, run by hand (scripts/bench.sh).
function(vesk_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  # A benchmark of a part left out of this build (the player, or the tests' peers and helpers)
  # is left out with it.
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()
