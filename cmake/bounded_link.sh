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
args=()
for arg in "$@"; do
  [[ "$arg" == -fuse-ld=mold ]] && continue
  args+=("$arg")
done
exec "${args[@]}"
