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
#
# One build of a tree runs at a time: every recipe that configures or
# builds holds an exclusive flock(1) on $(BUILD)/.build-lock while it does,
# as tools/replay, tools/emulate and tools/map do around their own builds,
# so tools started side by side after a change wait for one another
# instead of linking the same files at once.
BUILD ?= build
LOADER ?= grub-bios
SERIAL ?= 0
SCREEN ?= 0
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SOAK_RUNS ?= 300
SOAK_SEED ?= 1
# gdb's port for make debug (tools/debug's own default, 1234, when empty)
# and for make bench's traced boots (a free one, when empty).
PORT ?=

LOADERS := grub-bios grub-efi-x64 grub-efi-ia32 bochs

MAKEFLAGS += --no-print-directory

# A value given on the command line or in the environment is taken as it is
# written: make expands no function or variable in it (so none is run, and
# a '$' in CMDLINE stays a '$').
USER_VARIABLES := BUILD LOADER JOBS FUZZ_SECONDS SOAK_RUNS SOAK_SEED CMDLINE MODULES MEMORY MACHINE SMP SERIAL SCREEN PORT
literal = $(if $(filter command line environment,$(origin $1)),$(eval override $1 := $$(value $1)))
$(foreach variable,$(USER_VARIABLES),$(call literal,$(variable)))

# Checks take the variable's name, so that a value holding a comma or a
# parenthesis reaches no function's argument list.
without-digits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))
is-number = $(and $(filter 1,$(words $($1))),$(if $(call without-digits,$($1)),,yes))
need-number = $(if $(call is-number,$1),,$(error $1 must be a decimal number, not '$($1)'))
need-positive = $(if $(and $(call is-number,$1),$(subst 0,,$($1))),,$(error $1 must be a positive decimal number, not '$($1)'))
need-switch = $(if $(and $(filter 1,$(words $($1))),$(filter 0 1,$($1))),,$(error $1 must be 0 or 1, not '$($1)'))
# A positive number (leading zeros allowed, as everywhere) up to $2: past
# it a value is a mistake, not a machine.
without-zeros = $(if $(filter 0%,$1),$(call without-zeros,$(patsubst 0%,%,$1)),$1)
need-at-most = $(if $(filter $(call without-zeros,$($1)),$(shell seq 1 $2)),,$(error $1 must be at most $2, not '$($1)'))
need-loader = $(if $(and $(filter 1,$(words $($1))),$(filter $(LOADERS),$($1))),,$(error $1 must be one of $(LOADERS), not '$($1)'))

$(if $(strip $(BUILD)),,$(error BUILD must name the build tree, not be empty))
$(call need-loader,LOADER)
$(call need-positive,JOBS)
$(call need-at-most,JOBS,1024)
$(if $(PORT),$(call need-positive,PORT)$(call need-at-most,PORT,65535))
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

export BUILD LOADER JOBS FUZZ_SECONDS SOAK_RUNS SOAK_SEED PORT

# The directory make was started from, as the shell keeps it (make -C
# moves to the checkout): relative MODULES are the user's files there.
export KESTRUNE_CALLER_DIR := $(value PWD)

# Waits for any other build of the tree, then holds its lock until the
# recipe's shell ends (the build's programs inherit it).
LOCK_TREE = mkdir -p -- "$$BUILD" && exec 9>>"$$BUILD/.build-lock" && \
  { flock -n 9 || { echo "make: waiting for another build of $$BUILD" >&2; flock 9; }; }

.PHONY: all setup configure build boot run debug test bench lint fuzz soak clean

all: build

setup:
	@tools/setup

# A tree is configured once CMake has generated its build files, with Ninja
# (what this configures) or with Unix Makefiles (CMake's default, as a user
# may configure one by hand): every target builds either through cmake --build.
CONFIGURED = { [ -f "$$BUILD/build.ninja" ] || [ -f "$$BUILD/Makefile" ]; }
configure: setup
	@if ! $(CONFIGURED); then \
	  $(LOCK_TREE); \
	  if ! $(CONFIGURED); then \
	    cmake -S . -B "$$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	          -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SERIAL_SWITCH) $(SCREEN_SWITCH) >&2; \
	  fi; \
	fi

# Everything: the image and its boot media, the tools, every test and fuzzer.
build: configure
	@$(LOCK_TREE); cmake --build "$$BUILD" -j "$$JOBS" >&2

# Only what a boot needs: the image, its GRUB boot ISOs and the test loader.
boot: configure
	@$(LOCK_TREE); cmake --build "$$BUILD" -j "$$JOBS" --target boot >&2

# Boot the image under a real loader and show its debug console; with
# SERIAL=1, the serial console image and its COM1 instead; with SCREEN=1,
# the screen console image, its screen at the stop saved as PNG in the tree
# (tools/boot says where, on stderr). CMDLINE,
# MODULES (files, separated by spaces), MEMORY, MACHINE and SMP become
# tools/boot's options; they reach it through the environment, never
# pasted into the shell line, so a command line keeps its quotes and '$'.
# A relative module path is taken from where make was started.
export CMDLINE MODULES MEMORY MACHINE SMP
run: boot
	@set -f; set -- --loader "$$LOADER" --build-dir "$$BUILD" --no-build $(SERIAL_RUN) $(SCREEN_RUN); \
	if [ -n "$$CMDLINE" ]; then set -- "$$@" --cmdline "$$CMDLINE"; fi; \
	for module in $$MODULES; do \
	  case "$$module" in /*) ;; *) module="$${KESTRUNE_CALLER_DIR:-.}/$$module";; esac; \
	  set -- "$$@" --module "$$module"; \
	done; \
	if [ -n "$$MEMORY" ]; then set -- "$$@" --memory "$$MEMORY"; fi; \
	if [ -n "$$MACHINE" ]; then set -- "$$@" --machine "$$MACHINE"; fi; \
	if [ -n "$$SMP" ]; then set -- "$$@" --smp "$$SMP"; fi; \
	tools/boot "$$@"

# Boot paused at reset with gdb attached, a hardware breakpoint at _start.
debug: boot
	@set -- --loader "$$LOADER" --build-dir "$$BUILD" --no-build; \
	if [ -n "$$PORT" ]; then set -- "$$@" --port "$$PORT"; fi; \
	tools/debug "$$@"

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
	@$(LOCK_TREE); cmake --build "$$BUILD" --target bench_baseline >&2
	@set -- --build-dir "$$BUILD"; \
	if [ -n "$$PORT" ]; then set -- "$$@" --port "$$PORT"; fi; \
	python3 bench/bench.py "$$@"

# Formatting and static checks; fails on any difference or warning.
lint: configure
	@tools/lint "$$BUILD"

# Removes the build tree, and nothing that is not one.
clean:
	@if [ -e "$$BUILD" ] && [ ! -f "$$BUILD/CMakeCache.txt" ]; then \
	  echo "make clean: $$BUILD is not a CMake build tree; it stays" >&2; exit 1; \
	fi
	@if [ -e "$$BUILD" ]; then $(LOCK_TREE); rm -rf -- "$$BUILD"; fi
