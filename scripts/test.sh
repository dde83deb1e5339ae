#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
jobs="${KOVA_JOBS:-$(nproc)}"
# Most tests wait on child processes, devices and clocks rather than compute, so four run per
# core; the real-time suites still run alone (see cmake/test_programs.cmake).
test_jobs="${KOVA_TEST_JOBS:-$(( jobs * 4 ))}"
# A failed test runs once more: on a loaded two-core machine a timing-sensitive test can miss
# its window once, while a real fault fails both times.
ctest --test-dir "$root/build" --output-on-failure -j "$test_jobs" --timeout 600 --repeat until-pass:2
