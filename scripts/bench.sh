#!/usr/bin/env bash
# Builds a release tree and runs the named benchmark programs (all of them without names).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VESK_BENCH_BUILD:-$root/build/release}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release
shopt -s nullglob
if (($#)); then programs=("$@"); else programs=("$build"/bench/*); fi
# Every program runs, and the script fails at the end when any of them failed.
failed=()
for p in "${programs[@]}"; do
  [[ "$p" == */* ]] || p="$build/bench/$p"
  (($#)) || [[ -f "$p" && -x "$p" ]] || continue
  echo "== $(basename "$p")"
  "$p" || failed+=("$(basename "$p")")
done
if ((${#failed[@]})); then
  echo "benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
