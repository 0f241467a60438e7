# Entry points for people and CI; each installs what it needs first (scripts/setup.sh is quick when all is there).
.PHONY: help setup build debug test demo sanitize fuzz bench windows test-windows deb package reproduce lint crash clean

# Plain `make` lists the targets and does nothing else.
help:
	@echo "make demo          builds, and runs the tool as the CAM application does"
	@echo "make test          builds the debug preset and runs the whole suite, then names what could not run and why"
	@echo "make build         the release binary, build/release/prtconv"
	@echo "make debug         the debug build with its tests, build/debug"
	@echo "make setup         the base Debian packages and the project-local CLI11 (.deps/); builds nothing"
	@echo "make sanitize      the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
	@echo "make fuzz          libFuzzer over the command line for FUZZ_SECONDS (60)"
	@echo "make windows       cross-builds build/windows/prtconv.exe"
	@echo "make test-windows  the Windows suite under Wine, then names what could not run and why"
	@echo "make bench         delivery speed, peak memory and start-up figures"
	@echo "make deb           the .deb in build/packages, checked"
	@echo "make package       the .deb and the Windows .zip in build/packages, checked"
	@echo "make reproduce     builds the packages twice, elsewhere and otherwise, and compares them"
	@echo "make lint          clang-format, clang-tidy, cppcheck"
	@echo "make crash         every disk state a power cut can leave during a delivery, on ext4, XFS and Btrfs (root)"
	@echo "make clean         removes build/ and the project-local CLI11 (.deps/)"
	@echo "Every target but clean first installs the Debian packages it lacks (as root, or through sudo)."

CMAKE_WERROR := $(if $(CI),ON,OFF)
export PRTCONV_WERROR := $(CMAKE_WERROR)
# Python writes no bytecode cache beside the sources: everything a target makes goes under build/.
export PYTHONDONTWRITEBYTECODE := 1

# CTest over a preset, then each test that did not run with the reason it gave (CTest shows output only on failure);
# CTest's status is the target's.
RUN_TESTS = @rm -f build/$(1)/ctest-junit.xml; status=0; ctest --preset $(1) || status=$$?; \
  python3 scripts/test_summary.py build/$(1)/ctest-junit.xml; exit $$status

# Each target installs, or names, its own whole list of packages at its first step, whatever else runs with it.
SETUP := @scripts/setup.sh

setup:
	$(SETUP) base

build:
	$(SETUP) base
	@cmake --preset release >/dev/null
	@cmake --build --preset release

debug:
	$(SETUP) base
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug

test: debug
	$(call RUN_TESTS,debug)

demo: build
	@scripts/demo.sh build/release/prtconv

# The build tree and the project-local CLI11 prefix.
clean:
	rm -rf build .deps

sanitize:
	$(SETUP) base
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize
	$(call RUN_TESTS,sanitize)

# A short, bounded run from the seeds kept in tests/fuzz/corpus; new finds go to build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	$(SETUP) fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@mkdir -p build/fuzz/corpus
	@echo "fuzz: libFuzzer for $(FUZZ_SECONDS) s over tests/fuzz/corpus, new finds into build/fuzz/corpus (log: build/fuzz/log)"
	@build/fuzz/prtconv_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	  build/fuzz/corpus tests/fuzz/corpus >build/fuzz/log 2>&1 || { tail -n 60 build/fuzz/log; exit 1; }
	@grep -E '^(Done|stat::)' build/fuzz/log

# Copy speed against GNU cp, peak memory, and start-up instructions against /bin/true.
bench:
	$(SETUP) bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@python3 bench/bench.py --tool build/bench/prtconv --deliver build/bench/prtconv_delivery_bench \
	  --job build/bench/prtconv_job_bench --launcher build/bench/prtconv_run_measured

# Windows x86-64 executable, cross-built with MinGW-w64 and statically linked: build/windows/prtconv.exe.
windows:
	$(SETUP) windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows

test-windows: windows
	@scripts/test_windows.sh

# The .deb alone (release build) in build/packages, checked: no MinGW-w64 or Wine needed.
deb: build
	$(SETUP) package
	@scripts/pack.sh release
	@scripts/check_package.sh deb

# The .deb and the Windows .zip in build/packages, both checked.
package: deb windows
	$(SETUP) package windows
	@scripts/pack.sh windows
	@scripts/check_package.sh zip

# Two builds of the commit in other folders, at other times, under other umasks, locales and time zones: the same
# .deb and .zip, or the first difference of each named.
reproduce:
	$(SETUP) package windows reproduce
	@scripts/reproduce.sh

# clang-format, clang-tidy and cppcheck; any difference or finding fails.
# It also reads the crash recorder, which needs libfuse3's headers, and the Windows sources through the MinGW build's
# compile commands.
lint: debug
	$(SETUP) lint windows crash
	@cmake --preset debug >/dev/null
	@scripts/lint.sh

# Power cuts at every instant of a delivery, replayed from a recording of every write and flush; CRASH_ARGS bounds
# it (--sample, --max-states) or widens it (--blocks, --torn). Status 77 from the harness is a skip it has explained.
CRASH_ARGS ?=
crash:
	$(SETUP) crash
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug --target prtconv_job_driver prtconv_crash_recorder
	@python3 tests/crash/crash_cases.py --driver build/debug/tests/prtconv_job_driver \
	  --recorder build/debug/tests/prtconv_crash_recorder --build-dir build/debug $(CRASH_ARGS) || [ $$? -eq 77 ]
