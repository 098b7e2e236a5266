# Sourced by tools/replay and tools/emulate: runs one of the build tree's
# host programs on the caller's arguments,
#   run_host_program NAME TARGET ARG...
# NAME prefixes the messages, TARGET is the CMake target (and the program
# under BUILD/tools/programs). `--build-dir DIR` (or --build-dir=DIR) names the
# build tree, KESTRUNE_BUILD's (else build/) when it is not given; an empty
# DIR is refused. The program is built first unless --no-build is given.
# `--first-stage` (KESTRUNE_FIRST_STAGE=1 when it is not given) runs the
# first stage's twin of the program, BUILD/tools/programs/first-stage/NAME
# (target TARGET_first_stage): the kernel with the stock next stage, as the
# tests run it. Every other argument goes to the program as it is.
refuse_empty_build() {
  if [ -z "$2" ]; then
    printf '%s: --build-dir: an empty value names no build tree\n' "$1" >&2
    exit 2
  fi
}

run_host_program() {
  local name="$1" target="$2"
  shift 2
  local root build="${KESTRUNE_BUILD:-}" no_build=0 args=() first_stage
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
      --no-build) no_build=1 ;;
      --first-stage) first_stage=1 ;;
      --build-dir)
        if [ "$#" -lt 2 ]; then
          printf '%s: --build-dir needs a directory\n' "$name" >&2
          exit 2
        fi
        build="$2"
        shift
        refuse_empty_build "$name" "$build" ;;
      --build-dir=*)
        build="${1#--build-dir=}"
        refuse_empty_build "$name" "$build" ;;
      *) args+=("$1") ;;
    esac
    shift
  done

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
      printf '%s\n' "$log" >&2
      exit 1
    fi
  fi
  if [ ! -x "$program" ]; then
    printf '%s: %s is not built (run it without --no-build, which builds it)\n' "$name" "$program" >&2
    exit 1
  fi
  exec "$program" ${args[@]+"${args[@]}"}
}
