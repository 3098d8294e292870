#!/bin/bash
# The main job's road end to end: the tool writes the bundled demo package, the player opens it
# from the package, runs it headless, draws it headless for a fixed number of frames, opens it
# in the application on a virtual X server when one can be started, and reports what it loaded
# and its timings; damaged content is refused.
set -euo pipefail
tool="$1"
player="$2"
description="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
package="$work/Hello.nalvoproject"

"$tool" "$description" "$package" >/dev/null

expect() {  # expect OUTPUT PATTERN
  if ! grep -qE -- "$2" <<<"$1"; then
    printf 'missing /%s/ in:\n%s\n' "$2" "$1" >&2
    exit 1
  fi
}

out="$(env -u DISPLAY -u WAYLAND_DISPLAY VESK_PLAYER_RUN_SECONDS=1 "$player" --project "$package")"
printf '%s\n' "$out"
expect "$out" '^Opened package .*/Hello\.nalvoproject: "Hello World" \(project [A-Za-z0-9]{16}, content store local\)$'
expect "$out" '^Scene .*/Hello\.nalvoproject/Scenes/Main\.usda, revision 1$'
expect "$out" '6 payloads \([0-9]+ bytes\) from the content store'
expect "$out" '6 assets: 2 material, 2 mesh, 1 script, 1 sound'
expect "$out" '/World/Crate: Name, Transform, MeshAsset, MaterialBinding, RigidBody$'
expect "$out" 'world: 3 rigid bodies, 2 UI texts, behaviour scripts loaded'
expect "$out" '^Load timings: package read [0-9.]+ ms, world built [0-9.]+ ms$'
expect "$out" '^Running headless for 1\.0 s'
expect "$out" '^Tick timings: 60 ticks over 1\.00 s of simulation; mean [0-9.]+ ms, median [0-9.]+ ms'
expect "$out" '/World/Crate at \(-?[0-9.]+, -?[0-9.]+, -?[0-9.]+\)$'
expect "$out" '/World/Hud/Panel/Status: "t = '
expect "$out" 'script diagnostics: none'

# Opening the scene file itself finds the package around it.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY VESK_PLAYER_RUN_SECONDS=0.1 "$player" --scene "$package/Scenes/Main.usda")"
expect "$out" '^Tick timings: 6 ticks'

# Mesa's software rasteriser keeps allocations alive until exit that the leak check cannot unwind.
gl_asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# Drawn headless, a run keeps the frame count it was given.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS="$gl_asan" "$player" --project "$package" --render --frames 3 \
  --png "$work/frame.png")"
expect "$out" '^Rendering "Hello World" headless at 1280x720 for 3 frames$'
expect "$out" '^Frame timings: 3 frames, '
test -s "$work/frame.png"

if command -v xvfb-run >/dev/null; then
  # With a display the package opens in the application, with or without --render, for the
  # seconds asked, and reports its frames and its world's ticks.
  for render in "" --render; do
    out="$(ASAN_OPTIONS="$gl_asan" VESK_PLAYER_RUN_SECONDS=2 \
      xvfb-run -a -s "-screen 0 960x540x24" "$player" --project "$package" $render)"
    expect "$out" '^Opening package .*/Hello\.nalvoproject: "Hello World", scene .*/Hello\.nalvoproject/Scenes/Main\.usda$'
    expect "$out" '^Vesk Player: Opened "Hello World"$'
    expect "$out" '^Frame timings: [1-9][0-9]* frames; median [0-9.]+ ms'
    expect "$out" '^Tick timings: [1-9][0-9]* ticks over [0-9.]+ s of simulation; mean [0-9.]+ ms, median [0-9.]+ ms'
  done
fi

# A stored blob that no longer matches its key stops the player with the key in the message.
blob="$(find "$package/Content" -name '*.blob' | head -n 1)"
printf 'x' >>"$blob"
if err="$(env -u DISPLAY -u WAYLAND_DISPLAY VESK_PLAYER_RUN_SECONDS=1 "$player" --project "$package" 2>&1)"; then
  printf 'a damaged package was opened:\n%s\n' "$err" >&2
  exit 1
fi
expect "$err" "vesk-player: Package content does not match its key: sha256:$(basename "$blob" .blob)"
echo "player opened the demo package"
