# Entry points for people and CI; each installs what it needs first (scripts/setup.sh is quick when all is there).
.PHONY: setup build debug test demo sanitize fuzz bench windows test-windows deb package lint clean

CMAKE_WERROR := $(if $(CI),ON,OFF)
export PRTCONV_WERROR := $(CMAKE_WERROR)

# A target's whole list of packages is installed, or named, at its first step.
setup:
	@scripts/setup.sh base $(SETUP_SETS)

deb: SETUP_SETS += package
package: SETUP_SETS += windows
lint: SETUP_SETS += lint

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release

debug: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug

test: debug
	@ctest --preset debug

demo: build
	@scripts/demo.sh build/release/prtconv

clean:
	rm -rf build

sanitize: setup
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize
	@ctest --preset sanitize

# A short, bounded run from the seeds kept in tests/fuzz/corpus; new finds go to build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@mkdir -p build/fuzz/corpus
	@build/fuzz/prtconv_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	  build/fuzz/corpus tests/fuzz/corpus >build/fuzz/log 2>&1 || { tail -n 60 build/fuzz/log; exit 1; }
	@grep -E '^(Done|stat::)' build/fuzz/log

# Copy speed against GNU cp, peak memory, and start-up instructions against /bin/true.
bench:
	@scripts/setup.sh bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@python3 bench/bench.py --tool build/bench/prtconv --deliver build/bench/prtconv_delivery_bench \
	  --launcher build/bench/prtconv_run_measured

# Windows x86-64 executable, cross-built with MinGW-w64 and statically linked: build/windows/prtconv.exe.
windows:
	@scripts/setup.sh windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows

test-windows: windows
	@scripts/test_windows.sh

# The .deb alone (release build) in build/packages, checked: no MinGW-w64 or Wine needed.
deb: build
	@scripts/pack.sh release
	@scripts/check_package.sh deb

# The .deb and the Windows .zip in build/packages, both checked.
package: deb windows
	@scripts/pack.sh windows
	@scripts/check_package.sh zip

# clang-format, clang-tidy and cppcheck; any difference or finding fails.
lint: debug
	@scripts/lint.sh
