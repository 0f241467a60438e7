#!/usr/bin/env bash
# Checks the packages in build/packages: lintian, the .deb installed into a scratch root and run, the .zip's contents.
# Usage: scripts/check_package.sh [deb] [zip]   (both when none is named)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=" ${*:-deb zip} "

check_deb() {
  local deb actual warnings
  deb=$(ls "$root"/build/packages/prtconv_*_amd64.deb)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT

  lintian --fail-on error,warning "$deb" 2>/dev/null || {
    lintian "$deb"
    exit 1
  }

  dpkg -x "$deb" "$scratch"
  local expected=7b22736368656d6573223a5b22b8d6222c22c2c1222c22cbdcc1cf225d2c2273656c656374696f6e223a317d
  actual=$("$scratch/usr/bin/prtconv" sysschemes | od -An -tx1 -v | tr -d ' \n')
  if [ "$actual" != "$expected" ]; then
    echo "check_package: the installed prtconv printed $actual" >&2
    exit 1
  fi
  warnings=$(MANWIDTH=80 man -l "$scratch/usr/share/man/man1/prtconv.1.gz" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "check_package: the manual page renders with warnings: $warnings" >&2
    exit 1
  fi
  echo "check_package: $(basename "$deb") is lintian-clean, its installed binary lists the schemes, its manual page renders"
}

check_zip() {
  local zip
  zip=$(ls "$root"/build/packages/prtconv-*-windows-x86_64.zip)
  python3 - "$zip" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
top = sorted({n.split("/")[0] for n in names})[0]
want = {f"{top}/bin/prtconv.exe", f"{top}/share/man/man1/prtconv.1", f"{top}/share/doc/prtconv/README.md",
        f"{top}/share/doc/prtconv/LICENSE"}
missing = want - names
if missing:
    sys.exit(f"check_package: missing from the zip: {sorted(missing)}")
PY
  echo "check_package: $(basename "$zip") holds the executable, the manual page, the README and the licence"
}

if [[ $kinds == *" deb "* ]]; then check_deb; fi
if [[ $kinds == *" zip "* ]]; then check_zip; fi
