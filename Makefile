# Set-up, build and test in one command each; the CMake presets do the work.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench sanitize clean

all: build

deps:
	@./tools/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET)

run: build
	@./build/$(PRESET)/bin/cpchsim run $(ARGS)

bench: build
	@./build/$(PRESET)/bin/cpchsim-bench

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitize

clean:
	@rm -rf build
