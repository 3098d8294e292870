#!/usr/bin/env bash
# Installs dependencies, builds a release tree, writes the bundled demo project package from
# its description (demo/hello_world) and opens it in the player: in a window when a display is
# set, otherwise headless for a few seconds (VESK_PLAYER_RUN_SECONDS changes how long). The
# player prints what it loaded and its load and tick timings.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VESK_MAIN_BUILD:-$root/build/release}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release
package="$build/demo/HelloWorld.nalvoproject"
"$build/bin/vesk-demo-package" "$root/demo/hello_world/scene.json" "$package"
"$build/bin/vesk-player" --project "$package" "$@"
