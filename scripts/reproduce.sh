#!/usr/bin/env bash
# Builds the packages of the checked-out commit twice, in two other folders, at two times, under two umasks, locales
# and time zones, and compares them byte for byte (cmp); diffoscope explains any difference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/reproduce
commit=$(git -C "$root" rev-parse HEAD)
epoch=$(git -C "$root" log -1 --format=%ct "$commit")
rm -rf "$work"
mkdir -p "$work"

# build_in FOLDER UMASK LOCALE TIME_ZONE SOURCES_TIME
# Each stage says what it runs on the terminal (descriptor 3); the build's own lines go to the log.
build_in() {
  local tree=$work/$1/prtconv start=$SECONDS
  echo "reproduce: build $1 in $tree (umask $2, LC_ALL=$3, TZ=$4, sources dated $5; log: $work/$1.log)"
  (
    umask "$2"
    export LC_ALL=$3 TZ=$4 SOURCE_DATE_EPOCH=$epoch
    mkdir -p "$tree"
    git -C "$root" archive "$commit" | tar -x -C "$tree"
    cp -a "$root/.deps" "$tree/"
    find "$tree" -exec touch -h -d "$5" {} +
    cd "$tree"
    echo "reproduce:   the release build" >&3
    cmake --preset release -DPRTCONV_BENCH=OFF && cmake --build --preset release
    echo "reproduce:   the Windows build" >&3
    cmake --preset windows -DPRTCONV_TESTS=OFF && cmake --build --preset windows
    echo "reproduce:   the .deb and the .zip" >&3
    scripts/pack.sh release
    scripts/pack.sh windows
  ) 3>&1 >"$work/$1.log" 2>&1 || {
    tail -n 40 "$work/$1.log"
    echo "reproduce: the build in $tree failed (whole log: $work/$1.log)" >&2
    exit 1
  }
  echo "reproduce:   built in $((SECONDS - start)) s"
}

build_in first 022 C.UTF-8 UTC0 "now"
build_in second-folder-with-a-longer-name 077 zh_CN.UTF-8 XYZ-11 "2001-02-03 04:05:06"

one=$work/first/prtconv/build/packages
two=$work/second-folder-with-a-longer-name/prtconv/build/packages
mapfile -t packages < <(cd "$one" && ls -- *.deb *.zip)
if [ "${#packages[@]}" -ne 2 ]; then
  echo "reproduce: expected a .deb and a .zip in $one, found: ${packages[*]}" >&2
  exit 1
fi
differ=()
for package in "${packages[@]}"; do
  cmp -s "$one/$package" "$two/$package" || differ+=("$package")
done
if [ "${#differ[@]}" -gt 0 ]; then
  for package in "${differ[@]}"; do
    diffoscope --text - --max-text-report-size 20000 "$one/$package" "$two/$package" || true
  done
  echo "reproduce: the two builds of $commit differ: ${differ[*]} (diffoscope's report above)" >&2
  exit 1
fi
(cd "$one" && sha256sum "${packages[@]}") | sed 's/^/reproduce: identical: /'
