#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh <build dir> [cmake options...] [--target <target>...]
# Compiles through ccache when it is installed (KOVA_CCACHE=0 turns it off; see cmake/ccache.cmake).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
# The folder by its real path: a build folder reached through a link is configured, and its
# commands written, exactly as through the folder itself, so neither rebuilds the other's work.
mkdir -p "$dir"
dir="$(cd "$dir" && pwd -P)"
jobs="${KOVA_JOBS:-$(nproc)}"
# Options up to "--target" go to the configure step; "--target <name>..." limits the build.
configure=()
targets=()
while (($#)); do
  if [[ "$1" == "--target" ]]; then shift; targets=("$@"); break; fi
  configure+=("$1"); shift
done
ccache_option=OFF
if [[ "${KOVA_CCACHE:-1}" != 0 ]] && command -v ccache >/dev/null; then ccache_option=ON; fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}" \
  -DKOVA_CCACHE="$ccache_option" "${configure[@]}" >/dev/null
# KOVA_CONFIGURE_ONLY=1: the tree is configured, nothing built (CI reads its lists of programs).
[[ "${KOVA_CONFIGURE_ONLY:-0}" == 1 ]] && exit 0
if ((${#targets[@]})); then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
