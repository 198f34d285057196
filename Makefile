# Set-up, build and test in one command each; the CMake presets do the work.
#   make            build (the default preset)
#   make test       build and run the test suite, JOBS tests at a time
#   make run ARGS=  build the command, the model module and the man pages
#                   (what cmake --install copies), then cpchsim run ARGS
#   make deps       install the Debian packages the build needs
# The packages are installed once, on the first build of a checkout (and
# again when tools/install-deps.sh changes); `make deps` checks them anew.
PRESET ?= default
JOBS ?= $(shell nproc)
DEPS_STAMP := build/.deps-installed

.PHONY: all deps configure build test run bench sanitize fuzz clean

all: build

deps:
	@./tools/install-deps.sh
	@mkdir -p build && touch $(DEPS_STAMP)

$(DEPS_STAMP): tools/install-deps.sh
	@./tools/install-deps.sh
	@mkdir -p build && touch $@

configure: $(DEPS_STAMP)
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

# What cmake --install copies (the command, the model module, the man pages),
# not the tests; ARGS go to "cpchsim run", e.g.
# make run ARGS="scenarios/four_sources.toml --out out"
run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target installable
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
FUZZ_TARGETS := fuzz_scenario fuzz_distribution_text fuzz_data_file fuzz_study_file
fuzz: $(DEPS_STAMP)
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for target in $(FUZZ_TARGETS); do ./tools/fuzz.sh $$target $(SECONDS) $(WORKERS) || exit 1; done

clean:
	@rm -rf build
