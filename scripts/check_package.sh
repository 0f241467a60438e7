#!/usr/bin/env bash
# Checks the packages in build/packages: lintian, the .deb installed into a scratch root and run, the .zip's contents.
# Usage: scripts/check_package.sh [deb] [zip]   (both when none is named)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=" ${*:-deb zip} "
# Lintian leaves scratch files in its temporary folder: one in the build tree, emptied on the way out.
export TMPDIR=$root/build/check-package-tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
scratch=$(mktemp -d)

# The disassembly of the project's own functions (those of namespace prtconv, lambdas and instances included).
own_code() {
  "$1" -d --no-show-raw-insn -C "$2" | awk '/^[0-9a-f]+ <.*>:$/ { own = index($0, "prtconv::") > 0 } own'
}

# The protections of the release binary; hardening-check misreads static-pie binaries, so readelf and objdump
# look instead. The packaged binary is the release build stripped, so the build's symbols speak for it.
check_elf_hardening() {
  local packaged=$1 built=$root/build/release/prtconv headers code lacks=() canaries fortified probes unprobed
  strip -o "$scratch/stripped" "$built"
  if ! cmp -s "$scratch/stripped" "$packaged"; then
    echo "check_package: the packaged binary is not build/release/prtconv stripped: run make deb again" >&2
    exit 1
  fi
  headers=$(readelf -hlWd "$packaged")
  grep -Eq 'Type: +DYN' <<<"$headers" || lacks+=("position independence (-static-pie)")
  ! grep -q 'INTERP' <<<"$headers" || lacks+=("static linking (it names a program interpreter)")
  grep -q 'GNU_RELRO' <<<"$headers" || lacks+=("RELRO (-z relro)")
  grep -Eq '\(FLAGS_1\).*NOW' <<<"$headers" || lacks+=("immediate binding (-z now)")
  grep -q '(RELR)' <<<"$headers" || lacks+=("packed relative relocations (-z pack-relative-relocs)")
  grep -Eq 'GNU_STACK( +[^ ]+){5} +RW ' <<<"$headers" || lacks+=("a non-executable stack")
  code=$(own_code objdump "$built")
  canaries=$(grep -c 'call.*<__stack_chk_fail>' <<<"$code" || true)
  fortified=$(grep -E 'call.*<_*[a-z0-9_]+_chk>' <<<"$code" | grep -vc '__stack_chk_fail' || true)
  # With stack-clash protection a frame of a page or more is entered a page at a time, each page probed.
  read -r probes unprobed < <(awk '
    function hex(text, i, value) {
      for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    pending { if ($0 ~ /orq +\$0x0,\(%rsp\)/) probes++; else unprobed++; pending = 0 }
    /sub +\$0x[0-9a-f]+,%rsp/ { size = $0; sub(/.*\$0x/, "", size); sub(/,.*/, "", size); pending = hex(size) >= 4096 }
    END { print probes + 0, unprobed + 0 }' <<<"$code")
  [ "$canaries" -gt 0 ] || lacks+=("a stack protector (-fstack-protector-strong)")
  [ "$fortified" -gt 0 ] || lacks+=("fortified functions (-D_FORTIFY_SOURCE=2)")
  [ "$unprobed" -eq 0 ] || lacks+=("stack-clash protection ($unprobed frames of a page or more entered unprobed)")
  if [ ${#lacks[@]} -gt 0 ]; then
    printf 'check_package: the packaged prtconv lacks %s\n' "${lacks[@]}" >&2
    exit 1
  fi
  echo "check_package: usr/bin/prtconv is static-pie with full RELRO (BIND_NOW), packed relative relocations and a" \
    "non-executable stack; its own code has $canaries stack-canary checks, $fortified fortified calls and" \
    "$probes large frames probed page by page"
}

# Every relative link of the installed README and pages (their files and headings) leads to something installed.
check_links() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys
docdir, package = sys.argv[1], sys.argv[2]
def anchors(path):
    with open(path, encoding="utf-8") as f:
        headings = [line.lstrip("#").strip() for line in f if re.match(r"#+ ", line)]
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}
pages = [os.path.join(folder, name) for folder, _, names in os.walk(docdir) for name in names if name.endswith(".md")]
broken, count = [], 0
for page in sorted(pages):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        count += 1
        path, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.isfile(linked):
            broken.append(f"{os.path.relpath(page, docdir)} -> {target}: not in the package")
        elif anchor and anchor not in anchors(linked):
            broken.append(f"{os.path.relpath(page, docdir)} -> {target}: no such heading")
if broken or "README.md" not in map(os.path.basename, pages):
    sys.exit(f"check_package: links of the installed documents in the {package} lead nowhere: " +
             ("; ".join(broken) or "no README.md"))
print(f"the {count} links of its {len(pages)} documents")
PY
}

check_deb() {
  local deb actual warnings links
  deb=$(ls "$root"/build/packages/prtconv_*_amd64.deb)

  lintian --fail-on error,warning "$deb" 2>/dev/null || {
    lintian "$deb"
    exit 1
  }

  dpkg -x "$deb" "$scratch"
  check_elf_hardening "$scratch/usr/bin/prtconv"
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
  links=$(check_links "$scratch/usr/share/doc/prtconv" .deb)
  echo "check_package: $(basename "$deb") is lintian-clean, its installed binary lists the schemes, its manual page" \
    "renders, and $links lead to installed files and headings"
}

# The executable's protections: ASLR with high-entropy addresses, DEP, and the stack protector in its own code. The
# packaged executable is the build's stripped (strip stamps it with SOURCE_DATE_EPOCH, read back from it).
check_pe_hardening() {
  local packaged=$1 built=$root/build/windows/prtconv.exe stamp flags lacks=() canaries
  stamp=$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(); print(struct.unpack_from("<I", d, struct.unpack_from("<I", d, 0x3C)[0] + 8)[0])' "$packaged")
  SOURCE_DATE_EPOCH=$stamp x86_64-w64-mingw32-strip -o "$scratch/stripped.exe" "$built"
  if ! cmp -s "$scratch/stripped.exe" "$packaged"; then
    echo "check_package: the packaged prtconv.exe is not build/windows/prtconv.exe stripped: run make package again" >&2
    exit 1
  fi
  flags=$(x86_64-w64-mingw32-objdump -p "$packaged" | sed -n '/^DllCharacteristics/,/^[A-Z]/p')
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qw "$flag" <<<"$flags" || lacks+=("$flag")
  done
  canaries=$(own_code x86_64-w64-mingw32-objdump "$built" | grep -c 'call.*<__stack_chk_fail>' || true)
  [ "$canaries" -gt 0 ] || lacks+=("a stack protector (-fstack-protector-strong)")
  if [ ${#lacks[@]} -gt 0 ]; then
    printf 'check_package: the packaged prtconv.exe lacks %s\n' "${lacks[@]}" >&2
    exit 1
  fi
  echo "check_package: prtconv.exe has ASLR with high-entropy addresses and DEP; its own code has $canaries" \
    "stack-canary checks"
}

check_zip() {
  local zip links
  zip=$(ls "$root"/build/packages/prtconv-*-windows-x86_64.zip)
  python3 - "$zip" "$scratch" <<'PY'
import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = set(archive.namelist())
top = sorted({n.split("/")[0] for n in names})[0]
want = {f"{top}/bin/prtconv.exe", f"{top}/share/man/man1/prtconv.1", f"{top}/share/doc/prtconv/README.md",
        f"{top}/share/doc/prtconv/LICENSE"}
missing = want - names
if missing:
    sys.exit(f"check_package: missing from the zip: {sorted(missing)}")
archive.extractall(f"{sys.argv[2]}/zip")
with open(f"{sys.argv[2]}/top", "w") as f:
    f.write(top)
PY
  check_pe_hardening "$scratch/zip/$(cat "$scratch/top")/bin/prtconv.exe"
  links=$(check_links "$scratch/zip/$(cat "$scratch/top")/share/doc/prtconv" .zip)
  echo "check_package: $(basename "$zip") holds the executable, the manual page, the README and the licence, and" \
    "$links lead to files and headings in it"
}

if [[ $kinds == *" deb "* ]]; then check_deb; fi
if [[ $kinds == *" zip "* ]]; then check_zip; fi
