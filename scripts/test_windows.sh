#!/usr/bin/env bash
# Runs the Windows suite under Wine: one wineserver for the whole run, Chinese locale (code page 936).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEDEBUG=-all WINEPREFIX="$root/build/wine" LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's caches, menus, desktop entries and temporary files stay in the build tree, not the user's home or /tmp.
export XDG_CACHE_HOME="$root/build/wine-home/cache" XDG_CONFIG_HOME="$root/build/wine-home/config" \
  XDG_DATA_HOME="$root/build/wine-home/share" TMPDIR="$root/build/wine-home/tmp"
# Wine uses no prefix that another user owns (one made by a run as root, say), and would fail each test on it.
if [ -e "$WINEPREFIX" ] && [ ! -O "$WINEPREFIX" ]; then
  owner=$(stat -c %U "$WINEPREFIX")
  echo "test-windows: build/wine, Wine's prefix, belongs to $owner and Wine takes only a prefix of $(id -un)'s own:" \
    "remove it (sudo rm -rf build/wine) and run again, or run as $owner" >&2
  exit 1
fi
mkdir -p "$TMPDIR"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: creating the Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
fi
wineserver --kill 2>/dev/null || true
wineserver --persistent
# Wine's own services start now, away from the tests' pipes: started by a test they would hold its
# output open for as long as the server lives, and CTest would wait for them.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
trap 'wineserver --kill || true' EXIT
cd "$root"
start=$(date +%s)
rm -f build/windows/ctest-junit.xml
status=0
ctest --preset windows "$@" || status=$?
echo "test-windows: $(($(date +%s) - start)) s under Wine"
# Each test that did not run, with the reason it gave; the last line counts them.
python3 scripts/test_summary.py build/windows/ctest-junit.xml
exit "$status"
