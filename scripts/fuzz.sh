#!/usr/bin/env bash
# Builds the coverage-guided fuzz harnesses with clang and libFuzzer (address and undefined
# behaviour sanitizers) in a tree of their own and runs them.
#   scripts/fuzz.sh [harness|all] [seconds]     default: every harness, 600 s each
# Each harness starts from its committed corpus and regression inputs; what it learns goes to
# <tree>/corpus/<harness>, inputs that fail to <tree>/findings/<harness>/ (keep each one as a
# regression input beside the harness once mended), its log to <tree>/logs/<harness>.log.
# VESK_FUZZ_DIR chooses the tree (build/fuzz), VESK_FUZZ_JOBS how many harnesses run at once (1),
# VESK_BUILD_JOBS the compile jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
harness="${1:-all}"
seconds="${2:-600}"
dir="${VESK_FUZZ_DIR:-$root/build/fuzz}"
jobs="${VESK_FUZZ_JOBS:-1}"

# Debian's clang 16 and its sanitizer and libFuzzer runtimes: clang 14, the default, does not
# yet build aggregates from parenthesised values, which the code relies on.
if ! command -v clang++-16 >/dev/null 2>&1 ||
   ! ls /usr/lib/llvm-16/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang-16 libclang-rt-16-dev
fi

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/vesk-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

# fuzzers.txt: one line a harness, its name, its regressions folder, then its corpus folders.
mapfile -t lines < "$dir/fuzzers.txt"
selected=()
for line in "${lines[@]}"; do
  name="${line%% *}"
  if [ "$harness" = all ] || [ "$harness" = "$name" ]; then selected+=("$line"); fi
done
if [ "${#selected[@]}" -eq 0 ]; then
  echo "no harness named $harness; there are:" >&2
  for line in "${lines[@]}"; do echo "  ${line%% *}" >&2; done
  exit 2
fi
targets=()
for line in "${selected[@]}"; do targets+=("fuzz_${line%% *}"); done
cmake --build "$dir" --parallel "${VESK_BUILD_JOBS:-3}" --target "${targets[@]}"

# The player's harnesses link an allocation probe that replaces the global operator new, and
# libFuzzer frees some buffers it made that way with free(); the sanitizer build's replay tests
# keep the mismatch check.
export ASAN_OPTIONS="${ASAN_OPTIONS:-alloc_dealloc_mismatch=0}"

run_one() {
  read -r name regressions corpus <<<"$1"
  local work="$dir/corpus/$name" findings="$dir/findings/$name"
  mkdir -p "$work" "$findings" "$dir/logs"
  local program
  program="$(find "$dir" -name "fuzz_$name" -type f -perm -u+x | head -n 1)"
  # The working corpus comes first: what the run learns is written there, never into the tree.
  local seeds=()
  for folder in $corpus "$regressions"; do [ -d "$folder" ] && seeds+=("$folder"); done
  nice -n 10 "$program" -rss_limit_mb=512 -timeout=5 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$dir/logs/$name.log" 2>&1 || true
  local last
  last="$(grep -E '^#[0-9]+' "$dir/logs/$name.log" | tail -n 1 || true)"
  local found
  found="$(find "$findings" -type f | wc -l)"
  echo "$name: ${last:-no progress line} findings=$found"
}

running=0
for line in "${selected[@]}"; do
  run_one "$line" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
