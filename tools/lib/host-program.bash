# Sourced by tools/replay and tools/emulate: runs one of the build tree's
# host programs on the caller's arguments,
#   run_host_program NAME TARGET ARG...
# NAME prefixes the messages, TARGET is the CMake target (and the program
# under BUILD/tools/programs). `--build-dir DIR` (or --build-dir=DIR) names the
# build tree, KESTRUNE_BUILD's (else build/) when it is not given; an empty
# DIR is refused. The program is built first unless --no-build is given.
# Every other argument goes to the program as it is.
refuse_empty_build() {
  if [ -z "$2" ]; then
    printf '%s: --build-dir: an empty value names no build tree\n' "$1" >&2
    exit 2
  fi
}

run_host_program() {
  local name="$1" target="$2"
  shift 2
  local root build="${KESTRUNE_BUILD:-}" no_build=0 args=()
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  [ -n "$build" ] || build="$root/build"
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --no-build) no_build=1 ;;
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

  if [ "$no_build" -eq 0 ]; then
    if [ ! -f "$build/build.ninja" ]; then
      make -s -C "$root" configure BUILD="$build" >&2
    fi
    local log
    # Under the tree's build lock, as every build of it is (see the Makefile).
    if ! log="$(flock "$build/.build-lock" cmake --build "$build" --target "$target" 2>&1)"; then
      printf '%s\n' "$log" >&2
      exit 1
    fi
  fi
  if [ ! -x "$build/tools/programs/$target" ]; then
    printf '%s: %s is not built (make build)\n' "$name" "$build/tools/programs/$target" >&2
    exit 1
  fi
  exec "$build/tools/programs/$target" ${args[@]+"${args[@]}"}
}
