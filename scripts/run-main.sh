#!/usr/bin/env bash
# Installs dependencies, builds a release tree and writes the bundled demo project package
# from its description (demo/hello_world). It then opens the package in the player, which
# draws it with the renderer (in a window when a display is set, otherwise headless for 300
# frames, writing the last frame to demo/last-frame.png in the build folder), and runs the
# online mode on this machine: the local demo service serves the package on 127.0.0.1:50051
# (VESK_DEMO_PORT changes it), the player opens it over the runtime stream in local mode, and
# a second client moves the ball through the authoring service while the player shows it
# (the last streamed frame goes to demo/live-frame.png). The player prints what it loaded and
# its timings; extra arguments go to both player runs. Last, vesk-drav-roundtrip drives libdrav
# through its C interface alone and prints each step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${VESK_MAIN_BUILD:-$root/build/release}"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release
package="$build/demo/HelloWorld.nalvoproject"
"$build/bin/vesk-demo-package" "$root/demo/hello_world/scene.json" "$package"

echo "== The demo package, opened from disk"
args=(--project "$package" --render)
if [ -z "${DISPLAY:-}" ]; then
  args+=(--png "$build/demo/last-frame.png")
fi
"$build/bin/vesk-player" "${args[@]}" "$@"

echo "== The demo project over the runtime stream of the local demo service"
port="${VESK_DEMO_PORT:-50051}"
http_port="${VESK_DEMO_HTTP_PORT:-8080}"
log="$build/demo/demo-service.log"
"$build/bin/vesk-demo-service" --package "$package" --port "$port" --http-port "$http_port" >"$log" 2>&1 &
service_pid=$!
editor_pid=""
cleanup() {
  [ -n "$editor_pid" ] && kill "$editor_pid" 2>/dev/null || true
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -q "serving on" "$log" 2>/dev/null && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$log"
# The second client starts once the player has its snapshot, moving the ball around.
(
  for _ in $(seq 1 200); do
    grep -q "runtime stream opened" "$log" 2>/dev/null && break
    sleep 0.1
  done
  "$build/bin/vesk-demo-service" --edit "127.0.0.1:$port" --entity /World/Ball --count 40 --interval-ms 50
) &
editor_pid=$!
live_args=(--address "127.0.0.1:$port" --local-mode --scene Scenes/Main.usda)
if [ -z "${DISPLAY:-}" ]; then
  live_args+=(--png "$build/demo/live-frame.png")
fi
"$build/bin/vesk-player" "${live_args[@]}" "$@"
wait "$editor_pid" || true
editor_pid=""

echo "== libdrav through its C interface: a repository created, a project staged and its status read"
"$build/bin/vesk-drav-roundtrip"
