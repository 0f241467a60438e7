#!/usr/bin/env bash
# Format, clang-tidy and cppcheck over the project's own C++; any difference or finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
# The Windows files need the Windows headers; cppcheck below reads them.
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' | grep -v windows)
clang-tidy -p build/debug --quiet "${tidy_sources[@]}" 2>/dev/null
cppcheck --error-exitcode=1 --enable=warning,style,performance,portability --inline-suppr --std=c++17 -I src \
  --library=googletest --library=posix --suppress=missingIncludeSystem --suppress=useStlAlgorithm --quiet src tests bench
echo "lint: ${#sources[@]} files formatted, clang-tidy and cppcheck found nothing"
