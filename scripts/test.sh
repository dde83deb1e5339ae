#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
built=$(date +%s)
"$root/scripts/build.sh" "$root/build"
tested=$(date +%s)
status=0
"$root/scripts/run_tests.sh" "$root/build" 120 || status=$?
# CI reads how long the build and the tests took.
if [[ -n "${KOVA_PHASE_TIMES:-}" ]]; then
  printf 'build %s\ntest %s\n' "$(( tested - built ))" "$(( $(date +%s) - tested ))" >>"$KOVA_PHASE_TIMES"
fi
exit "$status"
