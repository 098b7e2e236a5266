# Wraps CMake: every target configures the build tree if needed, installs
# what the machine lacks (tools/setup), and builds what it runs.
# SERIAL=1 works in a tree of its own, $(BUILD)-serial, configured with the
# serial console (CONFIG_CONSOLE_SERIAL); `make run SERIAL=1` shows COM1.
BUILD ?= build
LOADER ?= grub-bios
SERIAL ?=
CMAKE_SWITCHES :=
ifeq ($(SERIAL),1)
# Sub-makes inherit SERIAL=1 along with the tree's name: add the suffix once.
ifeq ($(filter %-serial,$(BUILD)),)
override BUILD := $(BUILD)-serial
endif
CMAKE_SWITCHES += -DCONFIG_CONSOLE_SERIAL=ON
RUN_OPTIONS := --serial stdio
endif
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SOAK_RUNS ?= 300
SOAK_SEED ?= 1

.PHONY: all setup configure build run debug test bench lint fuzz soak clean

all: build

setup:
	@tools/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_SWITCHES)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Boot the image under a real loader and show its debug console; with
# SERIAL=1, the serial console image in its own tree and its COM1 instead.
# CMDLINE, MODULES (files, separated by spaces), MEMORY, MACHINE and SMP
# become tools/boot's options; they reach it through the environment, never
# pasted into the shell line, so a command line keeps its quotes and '$'.
export CMDLINE MODULES MEMORY MACHINE SMP
run: configure
	@set -- --loader $(LOADER) --build-dir $(BUILD) $(RUN_OPTIONS); \
	if [ -n "$$CMDLINE" ]; then set -- "$$@" --cmdline "$$CMDLINE"; fi; \
	for module in $$MODULES; do set -- "$$@" --module "$$module"; done; \
	if [ -n "$$MEMORY" ]; then set -- "$$@" --memory "$$MEMORY"; fi; \
	if [ -n "$$MACHINE" ]; then set -- "$$@" --machine "$$MACHINE"; fi; \
	if [ -n "$$SMP" ]; then set -- "$$@" --smp "$$SMP"; fi; \
	tools/boot "$$@"

# Boot paused at reset with gdb attached, a hardware breakpoint at _start.
debug: build
	tools/debug --loader $(LOADER)

# Every test: host unit tests (plain and sanitized), image checks, boots.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Fuzz the whole run on the host for FUZZ_SECONDS on every core; the corpus
# stays in $(BUILD)/fuzz-corpus, crash inputs land in $(BUILD)/fuzz-crashes.
fuzz: build
	tests/fuzz/run_fuzz.py --build $(BUILD) --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# Boot the real image on SOAK_RUNS generated malformed boot informations.
soak: build
	tests/soak/soak.py --build $(BUILD) --runs $(SOAK_RUNS) --seed $(SOAK_SEED) --jobs $(JOBS)

# What a boot costs: instructions, boot latency, image size, walk scaling.
# Reports its goals; fails only when a figure cannot be measured.
bench: build
	cmake --build $(BUILD) --target bench_baseline
	python3 bench/bench.py --build-dir $(BUILD)

# Formatting and static checks; fails on any difference or warning.
lint: configure
	tools/lint $(BUILD)

clean:
	rm -rf $(BUILD)
