#!/usr/bin/env bash
# Debian's source package `bullet`, from which the build compiles a thread-safe physics
# library of its own (Debian's binary package is built without thread support). apt fetches it
# with a private configuration — a deb-src entry for each of the machine's own Debian archives
# and package lists in a folder of ours — so the machine's apt sources are never changed. apt
# checks the download against the signed source index; the checksum below pins the release.
# The tarballs are kept in a machine-wide cache beside the compiler cache; each build tree
# unpacks and compiles them once. Idempotent, non-interactive.
set -euo pipefail

version="3.24+dfsg"
orig_sha256="43c1edae2024ba18bb5d7bfd3bb2394b066a79151a29789504a2d8efcdc333d7"
cache="${VESK_SOURCE_CACHE:-/var/cache/vesk-sources}"
mkdir -p "$cache" 2>/dev/null || { cache="$HOME/.cache/vesk-sources"; mkdir -p "$cache"; }
dest="$cache/bullet"
orig="$dest/bullet_${version}.orig.tar.xz"
if [[ -f "$orig" ]] && echo "$orig_sha256  $orig" | sha256sum -c --status; then exit 0; fi

apt_dir="$dest/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[[ -f "$keyring" ]] && signed="[signed-by=$keyring] "
# The release's own archives (not its updates or security suites, whose codenames carry a
# suffix), as the machine's apt configuration names them.
apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Identifier: Packages' | sort -u |
  while read -r uri codename; do
    [[ "$codename" == *-* || -z "$codename" ]] && continue
    echo "deb-src ${signed}${uri} ${codename} main"
  done >"$apt_dir/sources.list"
if [[ ! -s "$apt_dir/sources.list" ]]; then
  echo "bullet-source: apt names no Debian archive to fetch the source package from" >&2
  exit 1
fi
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# Run as root, apt hands downloads to its own unprivileged user, who cannot write our folder.
[[ $(id -u) -eq 0 ]] && apt_options+=(-o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" -qq update
tmp="$dest/fetch.$$"
rm -rf "$tmp"
mkdir -p "$tmp"
(cd "$tmp" && apt-get "${apt_options[@]}" -qq source --download-only bullet >/dev/null)
if ! echo "$orig_sha256  $tmp/bullet_${version}.orig.tar.xz" | sha256sum -c --status; then
  echo "bullet-source: the fetched bullet_${version}.orig.tar.xz does not have the expected checksum" >&2
  exit 1
fi
# Named into place only once complete and synced.
sync -f "$tmp/bullet_${version}.orig.tar.xz"
for file in "$tmp"/*; do mv -f "$file" "$dest/"; done
rmdir "$tmp"
sync -f "$dest"
echo "bullet-source: fetched Debian's bullet ${version} source into $dest"
