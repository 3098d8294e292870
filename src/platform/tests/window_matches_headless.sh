#!/bin/bash
# Renders the probe scene headless and in a window on a virtual X server, then compares them.
set -euo pipefail
probe="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset DISPLAY
"$probe" --headless "$work/headless.ppm"
xvfb-run -a -s "-screen 0 320x240x24" "$probe" --window "$work/window.ppm"
"$probe" --compare "$work/headless.ppm" "$work/window.ppm"
