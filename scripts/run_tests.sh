#!/usr/bin/env bash
# Runs the tests of one build tree: scripts/run_tests.sh <build dir> <per-test time-out in s>
# Most tests wait on child processes, devices and clocks rather than compute, so four run per
# core (KOVA_TEST_JOBS overrides it), the longest first. The suites that judge real-time audio
# (label "realtime") run after them, two at a time and beside nothing else
# (KOVA_REALTIME_JOBS), so that the rest of the run cannot starve them.
# A failed test runs once more: on a loaded two-core machine a timing-sensitive test can miss
# its window once, while a real fault fails both times.
set -euo pipefail
dir="$1"
timeout="$2"
jobs="${KOVA_JOBS:-$(nproc)}"
test_jobs="${KOVA_TEST_JOBS:-$(( jobs * 4 ))}"
realtime_jobs="${KOVA_REALTIME_JOBS:-2}"
status=0
ctest --test-dir "$dir" --output-on-failure -LE realtime -j "$test_jobs" --timeout "$timeout" \
  --repeat until-pass:2 || status=1
ctest --test-dir "$dir" --output-on-failure -L realtime -j "$realtime_jobs" --timeout "$timeout" \
  --repeat until-pass:2 || status=1
exit "$status"
