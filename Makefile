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

# The command and the model module only; ARGS go to "cpchsim run", e.g.
# make run ARGS="scenarios/four_sources.toml --out out"
run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target cpchsim umts_cpch
	@./build/$(PRESET)/bin/cpchsim run $(ARGS)

# Benchmarks want an optimised build: the default preset is one.
bench: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target cpchsim-bench umts_cpch
	@./build/$(PRESET)/bin/cpchsim-bench $(ARGS)

sanitize:
	@$(MAKE) --no-print-directory test PRESET=sanitize

clean:
	@rm -rf build
