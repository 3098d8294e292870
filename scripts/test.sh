#!/usr/bin/env bash
# Installs dependencies, builds everything with the address and undefined-behaviour
# sanitizers, and runs every test in parallel. VESK_BUILD_JOBS=N limits the build and the tests
# to N jobs at once; VESK_TEST_BUILD names the build folder (build/test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VESK_TEST_BUILD:-$root/build/test}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
# Leak checking is on by default; options given here would override the defaults a test
# binary compiles in (the GL tests turn leak checking off for the driver's own allocations).
# This compiler's sanitizer runtime misreads the dynamic TLS blocks of a library loaded with
# dlopen on this C library (the remote module and what it loads): it records ranges such as
# 0x30000027d-0x23000137f, and the leak check at exit then faults on them ("Tracer caught
# signal 11") in about one remote test run in four under load. Those blocks are left out of the scan,
# and what only they hold is kept out of the report (scripts/lsan.supp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:intercept_tls_get_addr=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The physics tests once more under the thread sanitizer, in a tree of their own where only
# they are built: their worlds step on job threads (about 3 minutes on two cores when the
# compiler cache has none of it, and one to run).
tsan="${VESK_TSAN_BUILD:-$root/build/tsan}"
VESK_BUILD_TARGETS=nalvo_physics_test "$root/scripts/build.sh" "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
TSAN_OPTIONS="suppressions=$root/src/runtime/physics/tests/thread_sanitizer.supp" \
  "$tsan/src/runtime/physics/nalvo_physics_test" --gtest_brief=1
cd "$build"
# A test that fails runs once more before the run counts it as failed: a few timing-sensitive
# tests fail now and then on a loaded machine. Every failure stays in the output.
# Two tests more than there are cores: many tests spend part of their time waiting for the disk
# (synced writes) or for a child process, and on two cores the library's tests ran in three
# quarters of the time with four at once. VESK_BUILD_JOBS, set to share the machine, holds the
# tests to that many as well.
ctest --output-on-failure --parallel "${VESK_BUILD_JOBS:-$(( $(nproc) + 2 ))}" --timeout 600 --repeat until-pass:2
