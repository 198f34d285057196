# Set-up, build and test in one command each; the CMake presets do the work.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench sanitize fuzz clean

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

# Each fuzz target for SECONDS seconds with WORKERS processes, e.g.
# make fuzz SECONDS=600 WORKERS=2
SECONDS ?= 60
WORKERS ?= 1
FUZZ_TARGETS := fuzz_scenario fuzz_distribution_text fuzz_data_file
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for target in $(FUZZ_TARGETS); do ./tools/fuzz.sh $$target $(SECONDS) $(WORKERS) || exit 1; done

clean:
	@rm -rf build
