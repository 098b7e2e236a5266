# Sourced by tools/replay and tools/emulate: runs one of the build tree's
# host programs on the caller's arguments,
#   run_host_program NAME TARGET ARG...
# NAME prefixes the messages, TARGET is the CMake target (and the program
# under BUILD/tools/programs). `--build-dir DIR` (or --build-dir=DIR) names the
# build tree, KESTRUNE_BUILD's (else build/ of the checkout) when it is not
# given; a relative DIR is taken from the caller's directory, and an empty one
# is refused. The program is built first unless --no-build is given.
# `--first-stage` (KESTRUNE_FIRST_STAGE=1 when it is not given) runs the
# first stage's twin of the program, BUILD/tools/programs/first-stage/NAME
# (target TARGET_first_stage): the kernel with the stock next stage, as the
# tests run it. Each of these options is taken once; every other argument
# goes to the program as it is.
refuse_empty_build() {
  if [ -z "$2" ]; then
    printf '%s: --build-dir: an empty value names no build tree\n' "$1" >&2
    exit 2
  fi
}

# refuse_twice NAME OPTION SEEN: refuses OPTION when SEEN is 1.
refuse_twice() {
  if [ "$3" -eq 1 ]; then
    printf '%s: %s is given twice (give it once)\n' "$1" "$2" >&2
    exit 2
  fi
}

# knows_target BUILD TARGET: whether the tree's build files have TARGET.
knows_target() {
  if [ -f "$1/build.ninja" ]; then
    grep -q "^build $2: phony" "$1/build.ninja"
  else
    grep -q "^$2:" "$1/Makefile" 2>/dev/null
  fi
}

# refuse_missing_target NAME BUILD TARGET ROOT: the one line for a tree
# that has no TARGET, and status 1. A tree of another checkout is of
# another commit; one of this checkout was configured before it had TARGET
# (a build configures it again).
refuse_missing_target() {
  local name="$1" build="$2" target="$3" root="$4" source
  source="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)"
  if [ -n "$source" ] && [ "$source" != "$root" ]; then
    printf '%s: the build tree %s has no target %s: it was configured from %s, whose commit has none (give --build-dir a tree of this checkout, %s)\n' \
      "$name" "$build" "$target" "$source" "$root" >&2
  else
    printf '%s: the build tree %s has no target %s yet: it was configured before this checkout had it (run without --no-build, which configures it again)\n' \
      "$name" "$build" "$target" >&2
  fi
  exit 1
}

run_host_program() {
  local name="$1" target="$2"
  shift 2
  local root build="${KESTRUNE_BUILD:-}" no_build=0 args=() first_stage
  local given_build=0 given_no_build=0 given_first_stage=0
  case "${KESTRUNE_FIRST_STAGE:-}" in
    ''|0) first_stage=0 ;;
    1) first_stage=1 ;;
    *)
      printf "%s: KESTRUNE_FIRST_STAGE is '%s': set it to 1 (the first stage alone) or 0, or leave it unset\n" \
        "$name" "$KESTRUNE_FIRST_STAGE" >&2
      exit 2 ;;
  esac
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  [ -n "$build" ] || build="$root/build"
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --no-build)
        refuse_twice "$name" "$1" "$given_no_build"
        given_no_build=1
        no_build=1 ;;
      --first-stage)
        refuse_twice "$name" "$1" "$given_first_stage"
        given_first_stage=1
        first_stage=1 ;;
      --build-dir)
        if [ "$#" -lt 2 ]; then
          printf '%s: --build-dir needs a directory\n' "$name" >&2
          exit 2
        fi
        refuse_twice "$name" --build-dir "$given_build"
        given_build=1
        build="$2"
        shift
        refuse_empty_build "$name" "$build" ;;
      --build-dir=*)
        refuse_twice "$name" --build-dir "$given_build"
        given_build=1
        build="${1#--build-dir=}"
        refuse_empty_build "$name" "$build" ;;
      *) args+=("$1") ;;
    esac
    shift
  done
  # Relative to where the caller stands, as every tool takes it: the
  # configure below runs in the checkout.
  build="$(realpath -m -- "$build")"

  local program="$build/tools/programs/$target"
  if [ "$first_stage" -eq 1 ]; then
    program="$build/tools/programs/first-stage/$target"
    target="${target}_first_stage"
  fi
  if [ "$no_build" -eq 0 ]; then
    # Configured by CMake with Ninja or Unix Makefiles: cmake --build builds either.
    if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
      make -s -C "$root" configure BUILD="$build" >&2
    fi
    local log
    # Under the tree's build lock, as every build of it is (see the Makefile).
    if ! log="$(flock "$build/.build-lock" cmake --build "$build" --target "$target" 2>&1)"; then
      # The build brought the tree's build files up to date first.
      knows_target "$build" "$target" || refuse_missing_target "$name" "$build" "$target" "$root"
      printf '%s\n' "$log" >&2
      exit 1
    fi
  fi
  if [ ! -x "$program" ]; then
    if [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; then
      knows_target "$build" "$target" || refuse_missing_target "$name" "$build" "$target" "$root"
    fi
    printf '%s: %s is not built (run it without --no-build, which builds it)\n' "$name" "$program" >&2
    exit 1
  fi
  exec "$program" ${args[@]+"${args[@]}"}
}
