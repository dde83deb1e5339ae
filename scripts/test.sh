#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
jobs="${KOVA_JOBS:-$(nproc)}"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 600
