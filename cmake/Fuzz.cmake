# Coverage-guided fuzz harnesses. Each harness defines LLVMFuzzerTestOneInput and keeps a seed
# corpus (and the inputs that once failed, in its regressions folder) in the repository. With
# VESK_FUZZ (a clang tree, scripts/fuzz.sh) a harness is a libFuzzer program named fuzz_<name>.
# In every other build the harnesses of one folder are linked into one replay program,
# fuzz_replay_<folder>, which runs each kept input of a harness once, as the test
# fuzz_replay.<name>: one link a folder, since under the sanitizers each link is large.
option(VESK_FUZZ "Build the fuzz harnesses as libFuzzer programs (needs clang)" OFF)
file(WRITE "${PROJECT_BINARY_DIR}/fuzzers.txt" "")

# vesk_add_fuzzer(<name> SOURCES ... LIBS ... [INCLUDES ...] CORPUS <folder>... [REGRESSIONS <folder>])
# The regressions folder defaults to tests/fuzz/regressions/<name> of the calling folder.
function(vesk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "REGRESSIONS" "SOURCES;LIBS;DEFINITIONS;INCLUDES;CORPUS" ${ARGN})
  if(NOT ARG_REGRESSIONS)
    set(ARG_REGRESSIONS "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/regressions/${name}")
  endif()
  # Listed for scripts/fuzz.sh: the harness, its regressions folder, then its corpus folders.
  string(REPLACE ";" " " corpus_words "${ARG_CORPUS}")
  file(APPEND "${PROJECT_BINARY_DIR}/fuzzers.txt" "${name} ${ARG_REGRESSIONS} ${corpus_words}\n")
  if(VESK_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_compile_definitions(fuzz_${name} PRIVATE ${ARG_DEFINITIONS})
    target_include_directories(fuzz_${name} PRIVATE ${ARG_INCLUDES} "${PROJECT_SOURCE_DIR}/tests")
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  add_library(fuzz_harness_${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(fuzz_harness_${name} PUBLIC ${ARG_LIBS})
  target_compile_definitions(fuzz_harness_${name} PRIVATE ${ARG_DEFINITIONS}
    LLVMFuzzerTestOneInput=vesk_fuzz_${name})
  target_include_directories(fuzz_harness_${name} PRIVATE ${ARG_INCLUDES} "${PROJECT_SOURCE_DIR}/tests")
  vesk_test_compile_options(fuzz_harness_${name})
  string(MAKE_C_IDENTIFIER "${CMAKE_CURRENT_SOURCE_DIR}" folder_key)
  get_property(harnesses GLOBAL PROPERTY VESK_FUZZ_GROUP_${folder_key})
  if(NOT harnesses)
    # A deferred call reads its arguments when it runs: the key is written into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _vesk_fuzz_replay_program [[${folder_key}]])")
  endif()
  set_property(GLOBAL APPEND PROPERTY VESK_FUZZ_GROUP_${folder_key} ${name})
  # The program is made once the folder has named all its harnesses; the test names it now.
  _vesk_fuzz_replay_name(program)
  add_test(NAME fuzz_replay.${name} COMMAND ${program} ${name} ${ARG_CORPUS} "${ARG_REGRESSIONS}")
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz_replay)
endfunction()

function(_vesk_fuzz_replay_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(MAKE_C_IDENTIFIER "${rel}" program)
  set(${out} fuzz_replay_${program} PARENT_SCOPE)
endfunction()

# The replay program of the harnesses one folder added.
function(_vesk_fuzz_replay_program folder_key)
  get_property(harnesses GLOBAL PROPERTY VESK_FUZZ_GROUP_${folder_key})
  _vesk_fuzz_replay_name(program)
  set(declarations "")
  set(entries "")
  set(objects "")
  foreach(name IN LISTS harnesses)
    string(APPEND declarations "extern \"C\" int vesk_fuzz_${name}(const std::uint8_t*, std::size_t);\n")
    string(APPEND entries "    {\"${name}\", vesk_fuzz_${name}},\n")
    list(APPEND objects fuzz_harness_${name})
  endforeach()
  set(registry "${CMAKE_CURRENT_BINARY_DIR}/${program}_harnesses.cpp")
  file(WRITE "${registry}.in"
    "// Written by cmake/Fuzz.cmake: the harnesses of this replay program.\n"
    "#include <cstddef>\n#include <cstdint>\n\n#include \"replay_harness.h\"\n\n${declarations}\n"
    "const VeskFuzzHarness vesk_fuzz_harnesses[] = {\n${entries}};\n"
    "const std::size_t vesk_fuzz_harness_count = sizeof vesk_fuzz_harnesses / sizeof vesk_fuzz_harnesses[0];\n")
  configure_file("${registry}.in" "${registry}" COPYONLY)
  add_executable(${program} "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp" "${registry}")
  target_include_directories(${program} PRIVATE "${PROJECT_SOURCE_DIR}/tests/fuzz")
  target_link_libraries(${program} PRIVATE ${objects})
  vesk_test_compile_options(${program})
endfunction()
