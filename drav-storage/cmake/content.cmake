# The content pipeline inside drav_storage: fragment codecs, content hashes, chunking,
# fragment lists and the write path. Its sources sit under src/ with the rest of the
# component; this fragment adds the libraries it needs and its tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DRAV_CONTENT_LIBS REQUIRED IMPORTED_TARGET libzstd)
# Zstandard, LZ4 and XXH3 go into the library as archives, so that a process loads three
# shared libraries fewer: each one loaded costs every process its mapping, relocation and page
# faults before its first call, and Zstandard's was a tenth of a millisecond of it. The headers
# still come from pkg-config. The Unicode library is loaded when it is first needed
# (drav_base/loading/unicode_library.h).
find_library(DRAV_ZSTD_ARCHIVE NAMES libzstd.a REQUIRED)
find_library(DRAV_LZ4_ARCHIVE NAMES liblz4.a REQUIRED)
find_library(DRAV_XXHASH_ARCHIVE NAMES libxxhash.a REQUIRED)

# Derived keys feed BLAKE3 part by part: the hasher of the C implementation that drav_base
# compiles in (its header only; the code is drav_base's).
file(GLOB DRAV_CONTENT_BLAKE3_HEADERS "/usr/share/cargo/registry/blake3-*/c/blake3.h")
list(SORT DRAV_CONTENT_BLAKE3_HEADERS COMPARE NATURAL)
list(POP_BACK DRAV_CONTENT_BLAKE3_HEADERS DRAV_CONTENT_BLAKE3_HEADER)
get_filename_component(DRAV_CONTENT_BLAKE3_DIR "${DRAV_CONTENT_BLAKE3_HEADER}" DIRECTORY)
target_include_directories(drav_storage PRIVATE "${DRAV_CONTENT_BLAKE3_DIR}")

find_package(TBB REQUIRED)
target_link_libraries(drav_storage PUBLIC drav_error_set
  PRIVATE "${DRAV_ZSTD_ARCHIVE}" "${DRAV_LZ4_ARCHIVE}" "${DRAV_XXHASH_ARCHIVE}" TBB::tbb)
target_include_directories(drav_storage PRIVATE ${DRAV_CONTENT_LIBS_INCLUDE_DIRS})

if(BUILD_TESTING AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/content/CMakeLists.txt")
  add_subdirectory(tests/content)
endif()
