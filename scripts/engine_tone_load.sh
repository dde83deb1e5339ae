#!/usr/bin/env bash
# What the engine costs while ten cables play tones, seen from outside: the development engine
# in console mode in a fresh stand-in world (as ./scripts/run.sh starts it without a display),
# the stand-in cable driver in its own process, and one cable_tool tone per cable. Prints the
# engine's and the driver's CPU in percent of one core over the window, and the engine's
# busiest thread (the render thread) with its share and its wakes a second, all from /proc.
#   scripts/engine_tone_load.sh [build dir] [seconds] [engine program]
# (the engine program defaults to the build's bin/dev/kova_engine; another build's engine run
# in the same world set-up gives a side-by-side figure)
# Needs the targets kova_engine_dev sim_world sim_audio_service sim_cable_driver sim_cable_tool.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-20}"
bin="$build/bin"
engine="${3:-$bin/dev/kova_engine}"
world="$(mktemp -d)"
export KOVA_SIM_ROOT="$world"
export KOVA_SIM_SESSION=1
"$bin/sim/world" init
mapfile -t world_env < <("$bin/sim/world" env)
world_env+=("TMPDIR=${TMPDIR:-/tmp}")
in_world() { env "${world_env[@]}" "$@"; }
start_in_world() { exec env "${world_env[@]}" "$@"; }
in_world "$bin/sim/audio_service" init >/dev/null
in_world "$bin/sim/audio_service" add-output '{0.0.0.00000000}.{load-speakers}' 'Speakers' >/dev/null
in_world "$bin/sim/audio_service" default render all '{0.0.0.00000000}.{load-speakers}' >/dev/null

pids=()
engine_in=""
cleanup() {
  local pid
  if [[ -n "$engine_in" ]]; then echo >&"$engine_in" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$world"
}
trap cleanup EXIT

driver_out="$world/driver.out"
(start_in_world "$bin/sim/cable_driver") >"$driver_out" 2>&1 &
driver_pid=$!
pids+=("$driver_pid")
for _ in $(seq 100); do grep -q '^ready' "$driver_out" && break; sleep 0.05; done

install="$world/drives/c/Program Files/KOVA/engine"
mkdir -p "$install"
cp -f "$engine" "$install/kova_engine.exe"
mkfifo "$world/engine.in"
(start_in_world "$install/kova_engine.exe" --console) <"$world/engine.in" >"$world/engine.out" 2>&1 &
engine_pid=$!
pids+=("$engine_pid")
exec {engine_in}>"$world/engine.in"
for _ in $(seq 200); do grep -q 'Graph built' "$world/engine.out" && break; sleep 0.05; done

for c in $(seq 0 9); do
  (start_in_world "$bin/sim/cable_tool" play "$c" --tone $((200 + 90 * c)) --seconds $((seconds + 30))) >/dev/null 2>&1 &
  pids+=($!)
done
sleep 3  # past the start-up cushions

ticks() { awk '{print $14 + $15}' "$1" 2>/dev/null || echo 0; }
switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "$1" 2>/dev/null || echo 0; }
declare -A thread_ticks thread_switches
for task in /proc/"$engine_pid"/task/*; do
  tid="${task##*/}"
  thread_ticks[$tid]=$(ticks "$task/stat")
  thread_switches[$tid]=$(switches "$task/status")
done
engine0=$(ticks /proc/"$engine_pid"/stat)
driver0=$(ticks /proc/"$driver_pid"/stat)
start=$(date +%s.%N)
sleep "$seconds"
engine1=$(ticks /proc/"$engine_pid"/stat)
driver1=$(ticks /proc/"$driver_pid"/stat)
end=$(date +%s.%N)
busiest="" busiest_ticks=0 busiest_switches=0
for task in /proc/"$engine_pid"/task/*; do
  tid="${task##*/}"
  [[ -n "${thread_ticks[$tid]:-}" ]] || continue
  used=$(($(ticks "$task/stat") - thread_ticks[$tid]))
  if ((used > busiest_ticks)); then
    busiest="$tid" busiest_ticks=$used
    busiest_switches=$(($(switches "$task/status") - thread_switches[$tid]))
  fi
done
hz=$(getconf CLK_TCK)
awk -v e=$((engine1 - engine0)) -v d=$((driver1 - driver0)) -v t="$busiest_ticks" -v w="$busiest_switches" \
  -v hz="$hz" -v s="$start" -v f="$end" 'BEGIN {
    wall = f - s
    printf "engine %.2f %% of a core, driver %.2f %%, over %.1f s\n", e / hz / wall * 100, d / hz / wall * 100, wall
    printf "busiest engine thread %.2f %% of a core, %.0f wakes/s (%.2f per 10 ms period)\n", t / hz / wall * 100, w / wall, w / wall / 100
  }'
if ! grep -q 'Graph built' "$world/engine.out"; then echo "the engine built no graph" >&2; exit 1; fi
