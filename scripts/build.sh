#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh <build-dir> [extra cmake args...]
# VESK_BUILD_TARGETS names the targets to build (all when unset).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
# One compiler cache for every build on this machine (developer trees, worktrees and CI):
# paths are hashed relative to the checkout and without the build folder, so a clone
# elsewhere reuses what an earlier build compiled.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/vesk-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR" 2>/dev/null || { export CCACHE_DIR="$HOME/.cache/vesk-ccache"; mkdir -p "$CCACHE_DIR"; }
# Configure prints how many jobs run at once, and how many of the heavy compiles (batches)
# the memory allows (cmake/BuildJobs.cmake); VESK_BUILD_JOBS sets the first and caps the rest.
cmake -S "$root" -B "$dir" -G Ninja "$@" | { grep -E '^-- Build jobs' || true; }
cmake --build "$dir" --parallel "${VESK_BUILD_JOBS:-$(nproc)}" ${VESK_BUILD_TARGETS:+--target $VESK_BUILD_TARGETS}
