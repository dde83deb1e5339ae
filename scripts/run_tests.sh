#!/usr/bin/env bash
# Runs the tests of one build tree: scripts/run_tests.sh <build dir> <per-test time-out in s>
# [<test program>...]; with programs named, only their tests (each test's label is its program).
# Most tests wait on child processes, devices and clocks rather than compute, so four run per
# core (KOVA_TEST_JOBS overrides it), the longest first. The suites that judge real-time audio
# (label "realtime:<program>") run after them, beside nothing else, so that the rest of the run cannot
# starve them: two at a time even on two cores (one on a single core; KOVA_REALTIME_JOBS), and
# alone those that judge time itself or that starve, or were starved by, a neighbour (RUN_SERIAL,
# see cmake/test_programs.cmake).
# A failed test runs once more: on a loaded two-core machine a timing-sensitive test can miss
# its window once, while a real fault fails both times. The tests that passed only when run
# again are named at the end (and, for CI, in the file KOVA_PHASE_TIMES names), so that an
# intermittent fault is seen rather than retried away.
# KOVA_TEST_PHASES=rest or =realtime runs only the one part (CI runs its fuzzers beside the
# sanitized tree's real-time suites); a realtime part adds its lines to the kept log.
set -euo pipefail
dir="$1"
timeout="$2"
shift 2
only=()
# A selection may have no real-time suites (or only those): an empty phase is no alarm then.
if (($#)); then only=(-L "^(realtime:)?($(IFS='|'; echo "$*"))\$" --no-tests=ignore); fi
jobs="${KOVA_JOBS:-$(nproc)}"
test_jobs="${KOVA_TEST_JOBS:-$(( jobs * 4 ))}"
realtime_jobs="${KOVA_REALTIME_JOBS:-$(( jobs > 1 ? 2 : 1 ))}"
# Without fsync (see scripts/setup.sh): the flushes of every atomic write are a third of some
# tests' time on a virtual disk, and no test cuts the power.
nosync=()
command -v eatmydata >/dev/null && nosync=(eatmydata)
log=$(mktemp)
# Without a TMPDIR of the caller's, the tests' worlds go on the memory file system where there
# is one: a world is thousands of small files made and removed, and the disk's inode and journal
# work was much of a two-core run's kernel time (the 30 MB update's benchmark pass: 101 s on the
# disk, 30 s in memory). The folder goes with the run, unless KOVA_KEEP_WORLDS keeps them.
worlds=""
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm && "$(stat -f -c %T /dev/shm 2>/dev/null)" == tmpfs ]]; then
  worlds=$(mktemp -d /dev/shm/kova-tests.XXXXXX)
  # Open to every user as /tmp is: a world's standard user and service accounts reach into it.
  chmod 1777 "$worlds"
  export TMPDIR="$worlds"
fi
end_of_run() {
  rm -f "$log"
  if [[ -n "$worlds" ]]; then
    if [[ -n "${KOVA_KEEP_WORLDS:-}" ]]; then echo "== the worlds are kept in ${worlds}"; else rm -rf "$worlds"; fi
  fi
}
trap end_of_run EXIT
status=0
phases="${KOVA_TEST_PHASES:-all}"
if [[ ! "$phases" =~ ^(all|rest|realtime)$ ]]; then
  echo "KOVA_TEST_PHASES is all, rest or realtime, not \"${phases}\"" >&2
  exit 2
fi
if [[ "$phases" != realtime ]]; then
  "${nosync[@]}" ctest --test-dir "$dir" --output-on-failure --no-label-summary -LE realtime "${only[@]}" -j "$test_jobs" --timeout "$timeout" \
    --repeat until-pass:2 2>&1 | tee -a "$log" || status=1
fi
if [[ "$phases" != rest ]]; then
  "${nosync[@]}" ctest --test-dir "$dir" --output-on-failure --no-label-summary -L realtime "${only[@]}" -j "$realtime_jobs" --timeout "$timeout" \
    --repeat until-pass:2 2>&1 | tee -a "$log" || status=1
fi
# Kept for .ci/record_suite_times, which reads each test's time from it.
mkdir -p "$dir/Testing/Temporary"
if [[ "$phases" == realtime ]]; then
  cat "$log" >>"$dir/Testing/Temporary/run_tests.log"
else
  cp "$log" "$dir/Testing/Temporary/run_tests.log"
fi
# A retried test has a failed attempt and a final pass under the same name.
retried=$(awk '
  / Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    if ($0 ~ /\*\*\*(Failed|Timeout|Exception)|\*\*\*Not Run/) failed[name] = 1
    else if ($0 ~ / Passed +[0-9.]+ sec/) passed[name] = 1
  }
  END { for (n in failed) if (n in passed) print n }' "$log" | sort)
count=$(printf '%s' "$retried" | grep -c . || true)
echo "== tests that passed only when run again: ${count}"
[[ -n "$retried" ]] && printf '   %s\n' $retried
if [[ -n "${KOVA_PHASE_TIMES:-}" ]]; then
  echo "retried ${count} $(printf '%s ' $retried)" >>"$KOVA_PHASE_TIMES"
fi
exit "$status"
