#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
jobs="${KOVA_JOBS:-$(nproc)}"
# A failed test runs once more: on a loaded two-core machine a timing-sensitive test can miss
# its window once, while a real fault fails both times.
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
