#!/usr/bin/env bash
# Runs the tool as the CAM application does and shows what the caller sees and finds on disk.
set -euo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/samples/bracket.nc" "$work/"
mkdir "$work/out"
cd "$work"

show() {
  echo "\$ prtconv $*"
  set +e
  "$tool" "$@"
  local status=$?
  set -e
  echo "[exit status $status]"
}

echo "== scheme listing (GBK bytes, no line end) =="
echo "\$ prtconv sysschemes | od -An -tx1"
"$tool" sysschemes | od -An -tx1 -v | tr -s ' \n' ' '
echo
echo "== a conversion: 6 to 18 s of processing, 3 runs in 16 fail on purpose =="
show voviredidov -i bracket.nc -o out
echo "== what the caller finds =="
ls -l out
if [ -f out/bracket.prt ] && cmp -s bracket.nc out/bracket.prt; then echo "out/bracket.prt is a byte copy of bracket.nc"; fi
if [ -f errmsg.log ]; then echo "errmsg.log (GBK):"; iconv -f GBK -t UTF-8 errmsg.log; fi
echo "== a request with a missing input =="
show voviredidov -i missing.nc -o out
echo "errmsg.log (GBK): $(iconv -f GBK -t UTF-8 errmsg.log)"
echo "== a wrong command line =="
show voviredidov -o out
