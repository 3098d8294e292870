#!/usr/bin/env bash
# Installs every Debian package the project uses (scripts/packages/*.txt), then runs the
# extra set-up steps in scripts/deps.d/*.sh. Idempotent and non-interactive.
#
#   scripts/install-deps.sh             everything: the library, the player, their tests
#   scripts/install-deps.sh --library   the library's packages only (base.txt and drav-*.txt),
#                                       for a build with -DVESK_BUILD_PLAYER=OFF; also chosen by
#                                       VESK_BUILD_PLAYER=OFF in the environment
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

library_only=0
[[ "${VESK_BUILD_PLAYER:-ON}" =~ ^(OFF|off|0|NO|no|FALSE|false)$ ]] && library_only=1
for arg in "$@"; do
  case "$arg" in
    --library) library_only=1 ;;
    *) echo "usage: $0 [--library]" >&2; exit 2 ;;
  esac
done
lists=("$root"/scripts/packages/*.txt)
((library_only)) && lists=("$root"/scripts/packages/base.txt "$root"/scripts/packages/drav-*.txt)

mapfile -t packages < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The extra steps set up the player's reference peers (Node and npm packages).
((library_only)) && exit 0
shopt -s nullglob
for step in "$root"/scripts/deps.d/*.sh; do
  bash "$step"
done
