#!/usr/bin/env bash
# Installs what the build needs on Debian 12, quickly and only when something is missing.
# Usage: scripts/setup.sh [base] [fuzz] [bench] [windows] [package] [reproduce] [lint] [crash]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

# A folder that an earlier run as another user made (as root, or through sudo) cannot take this user's build: said
# here, with the way out, rather than deep in a build.
foreign=$(find "$root/build" "$root/.deps" -maxdepth 2 -type d ! -writable -print -quit 2>/dev/null || true)
if [ -n "$foreign" ]; then
  owner=$(stat -c %U "$foreign")
  echo "setup: ${foreign#"$root"/} belongs to $owner, and $(id -un) cannot write in it: remove it as $owner" \
    "(sudo rm -rf ${foreign#"$root"/}), or run as $owner" >&2
  exit 1
fi
cli11_preferred=2.4.1+ds-2
next_release=trixie

declare -A wanted=(
  [base]="cmake ninja-build g++ libgtest-dev libgmock-dev python3 strace util-linux procps fuse exfat-fuse exfatprogs bindfs fusefat dosfstools e2fsprogs xfsprogs btrfs-progs"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="valgrind coreutils"
  [windows]="g++-mingw-w64-x86-64-posix wine wine64 locales"
  [package]="dpkg-dev lintian groff man-db file"
  [reproduce]="diffoscope-minimal"
  [lint]="clang-format clang-tidy cppcheck git"
  # libfuse3-dev brings the fuse3 library alone: Debian's fuse3 package would replace fuse, which bindfs and
  # exfat-fuse need.
  [crash]="libfuse3-dev pkgconf e2fsprogs xfsprogs btrfs-progs diffutils"
)

sets=(base "$@")
packages=()
declare -A listed=()
for set in "${sets[@]}"; do
  if [ -z "${wanted[$set]+set}" ]; then
    echo "setup: unknown set '$set' (known: ${!wanted[*]})" >&2
    exit 2
  fi
  for pkg in ${wanted[$set]}; do
    [ -n "${listed[$pkg]+seen}" ] || packages+=("$pkg")
    listed[$pkg]=1
  done
done

declare -A installed=()
while read -r pkg state; do
  [ "$state" = ii ] && installed[$pkg]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for pkg in "${packages[@]}"; do
  [ -n "${installed[$pkg]+yes}" ] || missing+=("$pkg")
done

# The Windows suite runs under Wine in a Chinese locale (code page 936), and one case in a Japanese
# one (code page 932); Wine can only use a locale that the host has.
need_locale=false
locales=(zh_CN.UTF-8 ja_JP.UTF-8)
if [[ " ${sets[*]} " == *" windows "* ]]; then
  for wanted in "${locales[@]}"; do
    grep -qix "${wanted/UTF-8/utf8}" <<<"$(locale -a 2>/dev/null)" || need_locale=true
  done
fi

if [ ${#missing[@]} -gt 0 ] || $need_locale; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    # sudo is asked without a prompt first: a password it would ask for is asked once, saying what for.
    if ! command -v sudo >/dev/null; then
      no_root="no sudo here"
    elif sudo -n true 2>/dev/null; then
      as_root=(sudo)
    elif [ -t 0 ] && sudo -p "setup: the password for %p, to install Debian packages: " true; then
      as_root=(sudo)
    else
      no_root="sudo refused"
    fi
    if [ ${#as_root[@]} -eq 0 ]; then
      steps=()
      # apt's package lists come first: on a fresh root or in a container they are empty, and apt would find nothing.
      [ ${#missing[@]} -gt 0 ] && steps+=("apt-get update" "apt-get install --no-install-recommends ${missing[*]}")
      $need_locale && steps+=("printf '%s UTF-8\\n' ${locales[*]} >> /etc/locale.gen && locale-gen")
      joined=$(printf ' && %s' "${steps[@]}")
      echo "setup: ${no_root}; as root, run: ${joined:4}" >&2
      exit 1
    fi
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    log=$(mktemp)
    # apt's own lines go to a log, shown only on failure; a line every 15 s says it is still at work.
    (
      "${as_root[@]}" apt-get update -qq &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    ) >"$log" 2>&1 &
    apt_pid=$!
    started=$SECONDS
    while kill -0 "$apt_pid" 2>/dev/null; do
      sleep 1
      if [ $(((SECONDS - started) % 15)) -eq 0 ] && kill -0 "$apt_pid" 2>/dev/null; then
        echo "setup: still installing ($((SECONDS - started)) s)"
      fi
    done
    if ! wait "$apt_pid"; then
      grep -v '^debconf: delaying package configuration' "$log" | tail -n 30 >&2
      rm -f "$log"
      echo "setup: apt-get could not install ${missing[*]}" >&2
      exit 1
    fi
    rm -f "$log"
  fi
  if $need_locale; then
    echo "setup: generating the ${locales[*]} locales"
    for wanted in "${locales[@]}"; do
      grep -qx "$wanted UTF-8" /etc/locale.gen 2>/dev/null ||
        echo "$wanted UTF-8" | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
    done
    "${as_root[@]}" locale-gen >/dev/null
  fi
fi

# CLI11 of the 2.4 series: Debian 12 ships 2.1.2, whose help and conversions differ from what the
# tool must print, so the headers come from the next Debian release's package, unpacked into a
# project-local prefix without root and without touching the system's apt state.
if ! compgen -G "$root/.deps/cli11-2.4.*/usr/share/cmake/CLI11/CLI11Config.cmake" >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt itself reads the machine's sources, whatever their form (one-line or deb822 files, mirror+
  # lists, proxies); its entries for this release are taken as they are, with the next suite.
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  apt-get -o "Dir::State::Lists=$work" --no-release-info indextargets --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v release="$release" -v suite="$next_release" \
      '$1 == "deb" && $2 == release && !seen[$3]++ {
         print "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $3 " " suite " main"
       }' >"$work/sources.list"
  if [ ! -s "$work/sources.list" ]; then
    echo "setup: apt has no source for Debian's $release suite to take libcli11-dev from" >&2
    exit 1
  fi
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
            -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -qq)
  # A source that is not Debian's archive fails its signature check and is left out; only a
  # version that one of them serves counts.
  apt-get "${apt_opts[@]}" update >"$work/update.log" 2>&1 || true
  version=""
  while read -r _ _ candidate _; do
    case "$candidate" in
      "$cli11_preferred") version=$candidate && break ;;
      2.4.*) if [ -z "$version" ] || dpkg --compare-versions "$candidate" gt "$version"; then version=$candidate; fi ;;
    esac
  done < <(apt-cache "${apt_opts[@]}" madison libcli11-dev 2>/dev/null)
  if [ -z "$version" ]; then
    cat "$work/update.log" >&2
    echo "setup: no libcli11-dev 2.4.x in Debian's $next_release suite on the sources apt uses" >&2
    exit 1
  fi
  note=""
  [ "$version" = "$cli11_preferred" ] || note=" ($cli11_preferred is no longer served)"
  echo "setup: taking libcli11-dev $version from Debian 13 ($next_release)$note"
  (cd "$work" && apt-get "${apt_opts[@]}" download "libcli11-dev=$version")
  prefix="$root/.deps/cli11-$version"
  rm -rf "$prefix"
  mkdir -p "$prefix"
  dpkg-deb -x "$work"/libcli11-dev_*.deb "$prefix"
fi
