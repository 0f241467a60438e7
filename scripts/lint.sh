#!/usr/bin/env bash
# Format, clang-tidy and cppcheck over the project's own C++; any difference or finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
# Each stage says what it runs: clang-tidy takes minutes on two cores.
echo "lint: clang-format over ${#sources[@]} files (checks, rewrites nothing)"
clang-format --dry-run --Werror "${sources[@]}"
# clang-tidy counts on standard error the warnings it generated in system headers; only those lines are dropped.
tidy() {
  local status=0
  clang-tidy --quiet "$@" 2> >(grep -Ev '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' >&2) || status=$?
  wait "$!" || true
  return "$status"
}
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' | grep -v windows)
echo "lint: clang-tidy over ${#tidy_sources[@]} Linux sources (the longest stage: minutes on 2 cores)"
tidy -p build/debug "${tidy_sources[@]}"
# The Windows files through the MinGW build's compile commands, with MinGW-w64's own headers.
echo "lint: clang-tidy over the Windows sources, through the MinGW build's compile commands"
cmake --preset windows >/dev/null
mingw=$(find /usr/lib/gcc/x86_64-w64-mingw32 -maxdepth 1 -name '*-posix' | sort -V | tail -n 1)
mapfile -t windows_sources < <(git ls-files 'src/*windows*.cpp')
# Win32 calls answer BOOL, an int that the Windows code tests as a truth value throughout, as Win32's own examples do;
# MinGW-w64's access masks (DELETE) paste a lowercase l onto their literals, a finding without a line of ours to mend.
tidy -p build/windows --checks=-readability-implicit-bool-conversion,-readability-uppercase-literal-suffix \
  --extra-arg=--target=x86_64-w64-mingw32 \
  --extra-arg=-isystem"$mingw/include/c++" --extra-arg=-isystem"$mingw/include/c++/x86_64-w64-mingw32" \
  --extra-arg=-isystem/usr/x86_64-w64-mingw32/include "${windows_sources[@]}"
echo "lint: cppcheck over src, tests and bench"
cppcheck --error-exitcode=1 --enable=warning,style,performance,portability --inline-suppr --std=c++17 -I src \
  --library=googletest --library=posix --suppress=missingIncludeSystem --suppress=useStlAlgorithm --quiet src tests bench
echo "lint: ${#sources[@]} files already formatted (checked, none rewritten); clang-tidy (Linux and Windows builds)" \
  "and cppcheck found nothing"
