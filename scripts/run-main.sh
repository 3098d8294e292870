#!/usr/bin/env bash
# Installs dependencies, builds a release tree and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VESK_MAIN_BUILD:-$root/build/release}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release
"$build/bin/vesk-player" "$@"
