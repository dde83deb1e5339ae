#!/usr/bin/env bash
# Runs a link with mold, bounded: mold 1.10 can loop forever laying out a program (which ones
# depends on the inputs, even on the build folder's path). Past the bound the link runs again
# with the system's linker.
#   cmake/bounded_link.sh <link command...>
set -u
seconds="${KOVA_LINK_BOUND:-180}"
timeout --kill-after=5 "$seconds" "$@"
status=$?
if ((status != 124 && status != 137)); then exit "$status"; fi
echo "$0: mold did not finish within ${seconds} s; linking again with the system's linker" >&2
# mold finds a symbol in any archive of the line, the system's linker only in archives after the
# one that needs it: the libraries go in one group, searched again until nothing new is found.
# mold also keeps every shared library named, which the programs' run paths rely on (a library's
# own dependency is found through the program's run path only when the program names it too).
args=("$1" -Wl,--no-as-needed)
shift
grouped=0
previous=""
for arg in "$@"; do
  [[ "$arg" == -fuse-ld=mold ]] && continue
  args+=("$arg")
  if ((grouped == 0)) && [[ "$previous" == -o ]]; then
    args+=(-Wl,--start-group)
    grouped=1
  fi
  previous="$arg"
done
((grouped == 1)) && args+=(-Wl,--end-group)
exec "${args[@]}"
