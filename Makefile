# Entry points for people and CI; each installs what it needs first (scripts/setup.sh is quick when all is there).
.PHONY: setup build debug test demo sanitize fuzz bench clean

CMAKE_WERROR := $(if $(CI),ON,OFF)
export PRTCONV_WERROR := $(CMAKE_WERROR)

setup:
	@scripts/setup.sh base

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
