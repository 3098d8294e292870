#!/usr/bin/env bash
# The independent KTX2 container writer and reader (the ktx-parse npm package, pinned by its
# lock file) that the texture tests run under Node. Node and npm come from Debian only when
# the machine has none. Idempotent, non-interactive.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
peer="$root/src/runtime/streaming/tests/node"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Reinstall only when the lock file changed since the last install.
stamp="$peer/node_modules/.package-lock.json"
if [[ ! -f "$stamp" || "$peer/package-lock.json" -nt "$stamp" ]]; then
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
fi
