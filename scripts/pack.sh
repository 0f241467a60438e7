#!/usr/bin/env bash
# Packs a built preset (release: the .deb, windows: the .zip) into build/packages, the same bytes from any build of
# one commit: file times from the commit (SOURCE_DATE_EPOCH), and neither the builder's umask nor locale.
# Usage: scripts/pack.sh release|windows
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # Outside a git checkout the changelog's time stands in for the commit's.
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/doc/changelog")
fi
export SOURCE_DATE_EPOCH
umask 022
cd "$root/build/$1"
# cpack installs through the build's own install script, which writes install_manifest.txt: the manifest of a
# `cmake --install` stays as it was (it is what an uninstall reads), and the package's goes to package_manifest.txt.
kept=""
if [ -f install_manifest.txt ]; then
  kept=$(mktemp install_manifest.XXXXXX)
  mv install_manifest.txt "$kept"
fi
keep_apart() {
  if [ -f install_manifest.txt ]; then mv install_manifest.txt package_manifest.txt; fi
  if [ -n "$kept" ]; then mv "$kept" install_manifest.txt; fi
}
trap keep_apart EXIT
# A zip entry holds local time: UTC makes it the same everywhere.
TZ=UTC0 LC_ALL=C.UTF-8 cpack >/dev/null
# cpack's staging tree is of no use once the package exists.
rm -rf "$root/build/packages/_CPack_Packages"
