#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh <build dir> [cmake options...] [--target <target>...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
jobs="${KOVA_JOBS:-$(nproc)}"
# Options up to "--target" go to the configure step; "--target <name>..." limits the build.
configure=()
targets=()
while (($#)); do
  if [[ "$1" == "--target" ]]; then shift; targets=("$@"); break; fi
  configure+=("$1"); shift
done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${KOVA_BUILD_TYPE:-RelWithDebInfo}" "${configure[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
