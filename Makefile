# Wraps CMake: every target configures the build tree if needed, installs
# what the machine lacks (tools/setup), and builds what it runs.
#
# Every variable below is checked before anything runs, and reaches the
# recipes only through the environment ("$$BUILD"), never pasted into a
# shell line: a path with spaces or quotes works, and no value can run a
# command. Build and configure output goes to stderr, so the stdout of
# `make run` and `make debug` is the kernel's console alone.
#
# SERIAL=1 works in a tree of its own, $(BUILD)-serial, configured with the
# serial console (CONFIG_CONSOLE_SERIAL); `make run SERIAL=1` shows COM1.
# SCREEN=1 likewise works in $(BUILD)-screen, configured with the screen
# console (CONFIG_CONSOLE_SCREEN); `make run SCREEN=1` shows the debug
# console and leaves the screen at the stop in $(BUILD)-screen/screen.png.
BUILD ?= build
LOADER ?= grub-bios
SERIAL ?= 0
SCREEN ?= 0
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SOAK_RUNS ?= 300
SOAK_SEED ?= 1

LOADERS := grub-bios grub-efi-x64 grub-efi-ia32 bochs

MAKEFLAGS += --no-print-directory

# A value given on the command line or in the environment is taken as it is
# written: make expands no function or variable in it (so none is run, and
# a '$' in CMDLINE stays a '$').
USER_VARIABLES := BUILD LOADER JOBS FUZZ_SECONDS SOAK_RUNS SOAK_SEED CMDLINE MODULES MEMORY MACHINE SMP SERIAL SCREEN
literal = $(if $(filter command line environment,$(origin $1)),$(eval override $1 := $$(value $1)))
$(foreach variable,$(USER_VARIABLES),$(call literal,$(variable)))

# Checks take the variable's name, so that a value holding a comma or a
# parenthesis reaches no function's argument list.
without-digits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))
is-number = $(and $(filter 1,$(words $($1))),$(if $(call without-digits,$($1)),,yes))
need-number = $(if $(call is-number,$1),,$(error $1 must be a decimal number, not '$($1)'))
need-positive = $(if $(and $(call is-number,$1),$(subst 0,,$($1))),,$(error $1 must be a positive decimal number, not '$($1)'))
need-switch = $(if $(and $(filter 1,$(words $($1))),$(filter 0 1,$($1))),,$(error $1 must be 0 or 1, not '$($1)'))
need-loader = $(if $(and $(filter 1,$(words $($1))),$(filter $(LOADERS),$($1))),,$(error $1 must be one of $(LOADERS), not '$($1)'))

$(if $(strip $(BUILD)),,$(error BUILD must name the build tree, not be empty))
$(call need-loader,LOADER)
$(call need-positive,JOBS)
$(call need-positive,FUZZ_SECONDS)
$(call need-positive,SOAK_RUNS)
$(call need-number,SOAK_SEED)
$(call need-switch,SERIAL)
$(call need-switch,SCREEN)

# The console switches' trees, and what configures and boots them. Sub-makes
# (tools/boot builds through one) inherit SERIAL=1 and SCREEN=1 along with
# the tree's name: the suffix (-serial, -screen, or both as
# -serial-screen) goes on once.
TREE_SUFFIX := $(if $(filter 1,$(SERIAL)),-serial)$(if $(filter 1,$(SCREEN)),-screen)
ifneq ($(TREE_SUFFIX),)
ifeq ($(filter %$(TREE_SUFFIX),$(BUILD)),)
override BUILD := $(BUILD)$(TREE_SUFFIX)
endif
endif
ifeq ($(SERIAL),1)
SERIAL_SWITCH := -DCONFIG_CONSOLE_SERIAL=ON
SERIAL_RUN := --serial stdio
endif
ifeq ($(SCREEN),1)
SCREEN_SWITCH := -DCONFIG_CONSOLE_SCREEN=ON
SCREEN_RUN := --screenshot "$$BUILD/screen.png"
endif

export BUILD LOADER JOBS FUZZ_SECONDS SOAK_RUNS SOAK_SEED

.PHONY: all setup configure build run debug test bench lint fuzz soak clean

all: build

setup:
	@tools/setup

configure: setup
	@if [ ! -f "$$BUILD/build.ninja" ]; then \
	  cmake -S . -B "$$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	        -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SERIAL_SWITCH) $(SCREEN_SWITCH) >&2; \
	fi

build: configure
	@cmake --build "$$BUILD" -j "$$JOBS" >&2

# Boot the image under a real loader and show its debug console; with
# SERIAL=1, the serial console image and its COM1 instead; with SCREEN=1,
# the screen console image, its screen at the stop saved as PNG in the tree
# (tools/boot says where, on stderr). CMDLINE,
# MODULES (files, separated by spaces), MEMORY, MACHINE and SMP become
# tools/boot's options; they reach it through the environment, never
# pasted into the shell line, so a command line keeps its quotes and '$'.
export CMDLINE MODULES MEMORY MACHINE SMP
run: configure
	@set -f; set -- --loader "$$LOADER" --build-dir "$$BUILD" $(SERIAL_RUN) $(SCREEN_RUN); \
	if [ -n "$$CMDLINE" ]; then set -- "$$@" --cmdline "$$CMDLINE"; fi; \
	for module in $$MODULES; do set -- "$$@" --module "$$module"; done; \
	if [ -n "$$MEMORY" ]; then set -- "$$@" --memory "$$MEMORY"; fi; \
	if [ -n "$$MACHINE" ]; then set -- "$$@" --machine "$$MACHINE"; fi; \
	if [ -n "$$SMP" ]; then set -- "$$@" --smp "$$SMP"; fi; \
	tools/boot "$$@"

# Boot paused at reset with gdb attached, a hardware breakpoint at _start.
debug: build
	@tools/debug --loader "$$LOADER" --build-dir "$$BUILD" --no-build

# Every test: host unit tests (plain and sanitized), image checks, boots.
test: build
	@cd "$$BUILD" && ctest --output-on-failure -j "$$JOBS"

# Fuzz the whole run on the host for FUZZ_SECONDS on every core, then the
# host build against the emulated image for FUZZ_SECONDS more; the corpora
# stay in $(BUILD)/fuzz-corpus and $(BUILD)/fuzz-corpus-differential, crash
# inputs land in $(BUILD)/fuzz-crashes and $(BUILD)/fuzz-crashes-differential.
# The last line is differential_execs N.
fuzz: build
	@tests/fuzz/run_fuzz.py --build-dir "$$BUILD" --seconds "$$FUZZ_SECONDS" --jobs "$$JOBS"
	@tests/fuzz/run_fuzz.py --build-dir "$$BUILD" --seconds "$$FUZZ_SECONDS" --jobs "$$JOBS" --differential

# Boot the real image on SOAK_RUNS generated malformed boot informations.
soak: build
	@tests/soak/soak.py --build-dir "$$BUILD" --runs "$$SOAK_RUNS" --seed "$$SOAK_SEED" --jobs "$$JOBS"

# What a boot costs: instructions, boot latency, image size, walk scaling.
# Reports its goals; fails only when a figure cannot be measured.
bench: build
	@cmake --build "$$BUILD" --target bench_baseline >&2
	@python3 bench/bench.py --build-dir "$$BUILD"

# Formatting and static checks; fails on any difference or warning.
lint: configure
	@tools/lint "$$BUILD"

# Removes the build tree, and nothing that is not one.
clean:
	@if [ -e "$$BUILD" ] && [ ! -f "$$BUILD/CMakeCache.txt" ]; then \
	  echo "make clean: $$BUILD is not a CMake build tree; it stays" >&2; exit 1; \
	fi
	@rm -rf -- "$$BUILD"
