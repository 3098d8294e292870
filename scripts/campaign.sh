#!/usr/bin/env bash
# The library's fault campaign at full size, by hand: at least 300 rounds of stage, commit,
# switch, merge and file reset killed anywhere over their length, every full-disk step (as
# root: it mounts a small tmpfs) and an I/O error at every write, sync and rename of one stage,
# one commit and one switch. Prints each part's figures; CI runs the same test program with a
# few rounds of each.
#
#   scripts/campaign.sh [build-dir] [kill-rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/test}"
rounds="${2:-300}"
cmake --build "$build" --parallel "${VESK_BUILD_JOBS:-3}" --target drav_campaign_test drav_campaign_child drav_io_fault_shim
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
DRAV_CAMPAIGN_ROUNDS="$rounds" DRAV_CAMPAIGN_DISK_STEPS=6 DRAV_CAMPAIGN_IO_POINTS=all \
  "$build/drav/tests/drav_campaign_test"
