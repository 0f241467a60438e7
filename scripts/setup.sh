#!/usr/bin/env bash
# Installs what the build needs on Debian 12, quickly and only when something is missing.
# Usage: scripts/setup.sh [base] [fuzz] [bench] [windows] [package] [lint]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cli11_version=2.4.1+ds-2
cli11_prefix="$root/.deps/cli11-$cli11_version"

declare -A wanted=(
  [base]="cmake ninja-build g++ libgtest-dev libgmock-dev python3 strace util-linux procps"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="valgrind coreutils"
  [windows]="g++-mingw-w64-x86-64-posix wine wine64 locales"
  [package]="dpkg-dev lintian groff man-db file"
  [lint]="clang-format clang-tidy cppcheck git"
)

sets=("$@")
[ ${#sets[@]} -eq 0 ] && sets=(base)

missing=()
for set in base "${sets[@]}"; do
  for pkg in ${wanted[$set]}; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows suite runs under Wine in a Chinese locale (code page 936), which Wine can only use
# when the host has that locale.
if [[ " ${sets[*]} " == *" windows "* ]] && ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  echo "setup: generating the zh_CN.UTF-8 locale"
  grep -qx 'zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'zh_CN.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# CLI11 of the 2.4 series: Debian 12 ships 2.1.2, whose help and conversions differ from what the
# tool must print, so the headers come from the next Debian release's package on the mirror that
# apt already uses, unpacked into a project-local prefix.
if [ ! -f "$cli11_prefix/usr/share/cmake/CLI11/CLI11Config.cmake" ]; then
  mirror=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' "$f")
    [ -n "$mirror" ] && break
  done
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror found in the apt configuration" >&2
    exit 1
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" >"$work/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
            -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -qq)
  echo "setup: fetching libcli11-dev $cli11_version"
  apt-get "${apt_opts[@]}" update
  (cd "$work" && apt-get "${apt_opts[@]}" download "libcli11-dev=$cli11_version")
  rm -rf "$cli11_prefix"
  mkdir -p "$cli11_prefix"
  dpkg-deb -x "$work"/libcli11-dev_*.deb "$cli11_prefix"
fi
