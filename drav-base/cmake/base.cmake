# Logging, error kinds, hashes and the allocator hook of drav_base.

# BLAKE3: the official C implementation as Debian ships it with the Rust crate sources.
# Its SIMD kernels are the x86-64 assembly files; the dispatcher picks among them at run
# time from what the CPU reports.
file(GLOB DRAV_BLAKE3_HEADERS "/usr/share/cargo/registry/blake3-*/c/blake3.h")
list(SORT DRAV_BLAKE3_HEADERS COMPARE NATURAL)
list(POP_BACK DRAV_BLAKE3_HEADERS DRAV_BLAKE3_HEADER)
if(NOT DRAV_BLAKE3_HEADER)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
get_filename_component(DRAV_BLAKE3_DIR "${DRAV_BLAKE3_HEADER}" DIRECTORY)
message(STATUS "BLAKE3 C sources: ${DRAV_BLAKE3_DIR}")

enable_language(ASM)
set(DRAV_BLAKE3_SOURCES
  "${DRAV_BLAKE3_DIR}/blake3.c"
  "${DRAV_BLAKE3_DIR}/blake3_dispatch.c"
  "${DRAV_BLAKE3_DIR}/blake3_portable.c"
  "${DRAV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
  "${DRAV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
  "${DRAV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
  "${DRAV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
# Third-party code: its own warnings are not ours to fix.
set_source_files_properties(${DRAV_BLAKE3_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
target_sources(drav_base PRIVATE ${DRAV_BLAKE3_SOURCES})
target_include_directories(drav_base PRIVATE "${DRAV_BLAKE3_DIR}")

find_package(TBB REQUIRED)
# The log lines' time stamps (date's headers alone). The log rotation's local midnights come
# from the C library's zone rules, so a process loads no time-zone library for them.
find_package(date REQUIRED)
target_link_libraries(drav_base PRIVATE TBB::tbb date::date)

# Tests of this area, one program per concern.
set(DRAV_BASE_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/base")
function(drav_base_test name)
  if(EXISTS "${DRAV_BASE_TEST_DIR}/${name}.cpp")
    vesk_add_gtest(${name} SOURCES "${DRAV_BASE_TEST_DIR}/${name}.cpp" LIBS drav_base drav_test_support ${ARGN} TIMEOUT 120 LABELS drav_base_core)
  endif()
endfunction()
find_program(DRAV_B3SUM b3sum)
drav_base_test(drav_base_hash_test)
drav_base_test(drav_base_log_test)
drav_base_test(drav_base_rotate_test)
drav_base_test(drav_base_error_kinds_test)
drav_base_test(drav_base_allocator_test)
drav_base_test(drav_base_types_test)
if(TARGET drav_base_hash_test)
  target_compile_definitions(drav_base_hash_test PRIVATE "B3SUM_PATH=\"${DRAV_B3SUM}\"")
endif()
