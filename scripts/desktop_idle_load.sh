#!/usr/bin/env bash
# What the desktop application costs while nobody uses it, seen from outside, beside what a bare
# browser costs to show the same page. On a private Xvfb with openbox and trayer, in a fresh
# stand-in world with the stand-in cable driver and the real engine (which KOVA starts), each
# round measures, one after another:
#   - each KOVA program given, with the demo page shown and still (the pointer off the window),
#     then hidden to the tray by its page's close button;
#   - the anchor: bin/sim/bare_page showing the same page file in a window of the same size;
#   - with --evaluating-anchor, the same bare page evaluating the engine state script the host
#     evaluates (scripts/idle_engine_state.js, as an idle engine reports) once per status poll
#     (495 ms), on the allocator the host runs WebKit on, shown and then hidden: what WebKit
#     itself costs for the evaluations the polling asks for, apart from what KOVA adds.
# Measured over the window from /proc: CPU in percent of one core of the program and every
# process it started but the engine (the web view host and its WebKit processes), from
# /proc/<pid>/stat (clock ticks) and from the tasks' schedstat (nanoseconds); the wakes a second
# of the program's main thread and of its busiest other thread (context switches). With
# --xtrace, a further window of `strace` on the program counts its writes to and reads from the
# X server a second (the upper bound of its round trips; strace slows the program, so this
# window is not the CPU one). Prints each measurement and, at the end, the medians of the rounds.
#   scripts/desktop_idle_load.sh [--build DIR] [--seconds S] [--rounds N] [--xtrace]
#                                [--detail] [--evaluating-anchor]
#                                [--kova LABEL KOVA_PROGRAM WEBVIEW_HOST]...
# With --detail, each window also lists its busiest threads (program, thread, % of a core, wakes/s).
# Without --kova: "kova" with the build's bin/app/KOVA.exe and bin/kova-webview-host. Another
# build's programs given as a second --kova are measured in the same run, for side-by-side figures.
# Needs the targets kova_app kova_engine_product kova_webview_host sim_world sim_audio_service
# sim_cable_driver sim_bare_page, and Xvfb, openbox, trayer, xdotool (and strace for --xtrace).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
seconds=20
rounds=1
xtrace=0
detail=0
evaluating=0
labels=() programs=() hosts=()
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --xtrace) xtrace=1; shift ;;
    --detail) detail=1; shift ;;
    --evaluating-anchor) evaluating=1; shift ;;
    --kova) labels+=("$2"); programs+=("$3"); hosts+=("$4"); shift 4 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
done
bin="$build/bin"
if ((${#labels[@]} == 0)); then
  labels=(kova) programs=("$bin/app/KOVA.exe") hosts=("$bin/kova-webview-host")
fi
for tool in Xvfb openbox trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 69; }
done
((xtrace == 0)) || command -v strace >/dev/null || { echo "strace is needed for --xtrace" >&2; exit 69; }

world="$(mktemp -d)"
export KOVA_SIM_ROOT="$world"
export KOVA_SIM_SESSION=1
"$bin/sim/world" init
mapfile -t world_env < <("$bin/sim/world" env)
world_env+=("TMPDIR=${TMPDIR:-/tmp}")
in_world() { env "${world_env[@]}" "$@"; }
start_in_world() { exec env "${world_env[@]}" "$@"; }
kova_data="$world/drives/c/Users/user/AppData/Local/KOVA"
mkdir -p "$kova_data"
cp "$root/scripts/demo_session.ndjson" "$kova_data/engine_session.ndjson"
in_world "$bin/sim/audio_service" init >/dev/null
in_world "$bin/sim/audio_service" add-output '{0.0.0.00000000}.{idle-speakers}' 'Speakers' >/dev/null
in_world "$bin/sim/audio_service" default render all '{0.0.0.00000000}.{idle-speakers}' >/dev/null
install="$world/drives/c/Program Files/KOVA"
mkdir -p "$install/engine"
cp -f "$bin/product/kova_engine" "$install/engine/kova_engine.exe"
cp -r "$root/sim/ui_demo" "$install/ui"

pids=()
subject_pid=""
# Every program started here ends with the run; one that ignores SIGTERM for 5 s is killed.
stop_pid() {
  local pid="$1" i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_engines() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ "$(readlink "$proc/exe" 2>/dev/null)" == "$install/engine/kova_engine.exe" ]] || continue
    kill "${proc#/proc/}" 2>/dev/null || true
  done
}
cleanup() {
  local i
  [[ -z "$subject_pid" ]] || stop_pid "$subject_pid"
  stop_engines
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  rm -rf "$world"
}
trap cleanup EXIT

exec {display_fd}< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&"$display_fd"
pids+=("$xvfb_pid")
read -r display_number <&"$display_fd"
export DISPLAY=":$display_number"
world_env+=("DISPLAY=$DISPLAY")
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
trayer --edge bottom --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
pids+=($!)
sleep 1

driver_out="$world/driver.out"
(start_in_world "$bin/sim/cable_driver") >"$driver_out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$driver_out" && break; sleep 0.05; done

# Bounded outside programs: xdotool never holds the run.
xdo() { timeout 5 xdotool "$@"; }

# The program and every process below it but the engine.
process_set() {
  local top="$1" pid
  local -a set=()
  for pid in $(cat /proc/[0-9]*/stat 2>/dev/null | awk -v top="$top" '
      {pid = $1; sub(/.*\) /, ""); parent[pid] = $2}
      END {want[top] = 1; print top
           do {grew = 0; for (p in parent) if (!(p in want) && (parent[p] in want)) {want[p] = 1; grew = 1; print p}} while (grew)}'); do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$install/engine/kova_engine.exe" ]] && continue
    set+=("$pid")
  done
  echo "${set[@]}"
}
# utime + stime of a process (its ended threads included), in clock ticks.
stat_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# "tid ns" for each live task of a process: its CPU time in nanoseconds.
task_ns() { local task; for task in /proc/"$1"/task/*; do echo "${task##*/} $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null)"; done; }
switches() { awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$1" 2>/dev/null || echo 0; }

# One measured window: prints "cpu_stat cpu_sched main_wakes busiest_wakes busiest_name".
measure() {
  local top="$1" pid tid
  local -a set
  read -r -a set <<<"$(process_set "$top")"
  local -A t0=() n0=() w0=() c0=()
  local task_id task_value
  for pid in "${set[@]}"; do
    t0[$pid]=$(stat_ticks "$pid")
    while read -r task_id task_value; do [[ -n "$task_value" ]] && n0[$task_id]=$task_value; done < <(task_ns "$pid")
    for task in /proc/"$pid"/task/*; do c0[${task##*/}]=$(switches "$task/status"); done
  done
  for task in /proc/"$top"/task/*; do w0[${task##*/}]=$(switches "$task/status"); done
  local start end
  start=$(date +%s.%N)
  sleep "$seconds"
  end=$(date +%s.%N)
  local ticks=0 ns=0 main=0 busiest=0 busiest_name="-"
  for pid in "${set[@]}"; do
    [[ -e /proc/$pid ]] || continue
    ticks=$((ticks + $(stat_ticks "$pid") - t0[$pid]))
    # Tasks alive at both ends; one that ended in between is in the stat figure only.
    while read -r task_id task_value; do
      [[ -n "$task_value" && -n "${n0[$task_id]:-}" ]] && ns=$((ns + task_value - n0[$task_id]))
      if ((detail)) && [[ -n "$task_value" && -n "${n0[$task_id]:-}" ]]; then
        echo "$((task_value - n0[$task_id])) $(($(switches "/proc/$pid/task/$task_id/status") - ${c0[$task_id]:-0})) $(tr ' ' '_' <"/proc/$pid/comm")/$(tr ' ' '_' <"/proc/$pid/task/$task_id/comm" 2>/dev/null)" >>"$world/detail"
      fi
    done < <(task_ns "$pid")
  done
  if ((detail)) && [[ -s "$world/detail" ]]; then
    sort -rn "$world/detail" | head -8 | awk -v s="$start" -v e="$end" '{w = e - s; printf "    %-40s %6.3f %% %5.0f wakes/s\n", $3, $1 / 1e9 / w * 100, $2 / w}' >&2
    rm -f "$world/detail"
  fi
  for task in /proc/"$top"/task/*; do
    tid="${task##*/}"
    [[ -n "${w0[$tid]:-}" ]] || continue
    local used=$(($(switches "$task/status") - w0[$tid]))
    if [[ "$tid" == "$top" ]]; then main=$used
    elif ((used > busiest)); then busiest=$used busiest_name=$(tr ' ' '_' <"$task/comm"); fi
  done
  awk -v t="$ticks" -v n="$ns" -v m="$main" -v b="$busiest" -v bn="$busiest_name" -v hz="$(getconf CLK_TCK)" \
    -v s="$start" -v e="$end" 'BEGIN {
      wall = e - s
      printf "%.3f %.3f %.0f %.0f %s\n", t / hz / wall * 100, n / 1e9 / wall * 100, m / wall, b / wall, bn
    }'
}

# The X connections' descriptors of a process: its unix sockets whose peer is held by Xvfb.
x_fds() {
  local pid="$1"
  local peers
  peers=$(ss -xpn 2>/dev/null | awk -v x="pid=$xvfb_pid," 'index($0, x) {print $8}' | sort -u)
  ss -xpn 2>/dev/null | awk -v p="pid=$pid," -v peers="$peers" 'BEGIN {n = split(peers, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1}
    index($0, p) && ($6 in want) {
      while (match($0, "pid=" substr(p, 5) "fd=[0-9]+")) { s = substr($0, RSTART, RLENGTH); sub(/.*fd=/, "", s); print s; $0 = substr($0, RSTART + RLENGTH) }
    }' | sort -u
}
# Writes to and reads from the X server a second, over a shorter window under strace.
measure_x() {
  local pid="$1" window=$((seconds / 2)) out="$world/strace.out"
  local fds
  fds=$(x_fds "$pid" | paste -sd'|')
  [[ -n "$fds" ]] || { echo "- -"; return; }
  timeout -s INT $((window)) strace -qq -f -p "$pid" -e trace=writev,sendmsg,write,recvmsg,read -o "$out" 2>/dev/null || true
  awk -v fds="$fds" -v w="$window" 'BEGIN {n = split(fds, a, "|"); for (i = 1; i <= n; i++) x[a[i]] = 1}
    { if (!match($0, /(writev|sendmsg|write|recvmsg|read)\([0-9]+/)) next
      call = substr($0, RSTART, RLENGTH); fd = call; sub(/.*\(/, "", fd); sub(/\(.*/, "", call)
      if (!(fd in x)) next
      if ($0 ~ /EAGAIN/) next
      if (call ~ /^(writev|sendmsg|write)$/) wr++; else rd++ }
    END {printf "%.0f %.0f\n", wr / w, rd / w}' "$out"
  rm -f "$out"
}

results="$world/results"
: >"$results"
record() { echo "$1 $2" >>"$results"; printf '%-26s %s\n' "$1" "$2"; }

geometry_w=1024 geometry_h=700
run_kova() {
  local label="$1" program="$2" host="$3" round="$4"
  cp -f "$program" "$install/KOVA.exe"
  rm -f "$kova_data/app.log"
  (start_in_world env KOVA_WEBVIEW_HOST="$host" "$install/KOVA.exe") >"$world/kova.out" 2>&1 &
  subject_pid=$!
  local window=""
  for _ in $(seq 300); do
    window=$(xdo search --onlyvisible --name '^KOVA$' 2>/dev/null | head -1) && [[ -n "$window" ]] && break
    sleep 0.1
  done
  [[ -n "$window" ]] || { echo "KOVA showed no window" >&2; exit 1; }
  # The engine up and the page told so, then past the start-up's own work.
  for _ in $(seq 200); do grep -q 'engine' "$kova_data/app.log" 2>/dev/null && break; sleep 0.1; done
  sleep 8
  eval "$(xdo getwindowgeometry --shell "$window")"
  geometry_w=$WIDTH geometry_h=$HEIGHT
  xdo mousemove 1275 5
  sleep 2
  record "$label-shown" "$(measure "$subject_pid")"
  ((xtrace == 0)) || record "$label-shown-x" "$(measure_x "$subject_pid")"
  # The page's close button (the title bar's right end) hides the window to the tray.
  xdo mousemove $((X + WIDTH - 20)) $((Y + 20)) sleep 0.3 click 1 sleep 0.3 mousemove 1275 5
  sleep 3
  if xdo search --onlyvisible --name '^KOVA$' >/dev/null 2>&1; then echo "KOVA did not hide to the tray" >&2; exit 1; fi
  record "$label-hidden" "$(measure "$subject_pid")"
  ((xtrace == 0)) || record "$label-hidden-x" "$(measure_x "$subject_pid")"
  stop_pid "$subject_pid"
  subject_pid=""
}
# The bare page showing the same page file: `run_anchor <label> [env and bare_page options...]`.
run_anchor() {
  local label="$1"; shift
  local -a environment=()
  while (($#)) && [[ "$1" == *=* ]]; do environment+=("$1"); shift; done
  (exec env "${environment[@]}" "$bin/sim/bare_page" "$install/ui/index.html" "$geometry_w" "$geometry_h" "$@") \
    >"$world/anchor.out" 2>&1 &
  subject_pid=$!
  for _ in $(seq 200); do grep -q '^loaded' "$world/anchor.out" && break; sleep 0.1; done
  grep -q '^loaded' "$world/anchor.out" || { echo "the bare page did not load" >&2; exit 1; }
  xdo mousemove 1275 5
  sleep 5
  record "$label" "$(measure "$subject_pid")"
  if ((xtrace)) && [[ "$label" == anchor-shown ]]; then record "$label-x" "$(measure_x "$subject_pid")"; fi
  stop_pid "$subject_pid"
  subject_pid=""
}

# The bare page evaluating the engine state once per status poll, shown or hidden.
run_evaluating_anchor() {
  local -a hide=()
  [[ "$1" == hidden ]] && hide=(--hidden)
  run_anchor "anchor-evaluating-$1" Malloc=1 --evaluate 495 "$root/scripts/idle_engine_state.js" "${hide[@]}"
}

echo "columns: CPU % of a core from stat, from schedstat; main thread wakes/s; busiest other thread wakes/s and name"
((xtrace == 0)) || echo "(-x rows: X writes/s, X reads/s under strace)"
for round in $(seq "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for i in "${!labels[@]}"; do run_kova "${labels[i]}" "${programs[i]}" "${hosts[i]}" "$round"; done
  run_anchor anchor-shown
  if ((evaluating)); then run_evaluating_anchor shown; run_evaluating_anchor hidden; fi
done

echo "medians of $rounds round(s), $seconds s each:"
awk '{key = $1; n[key]++; for (c = 2; c <= NF; c++) v[key, c, n[key]] = $c; cols[key] = NF; order[key] = order[key] ? order[key] : ++k; names[k] = key}
  function median(key, c,   m, i, j, t, a) {
    m = n[key]; for (i = 1; i <= m; i++) a[i] = v[key, c, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] + 0 < a[i] + 0) {t = a[i]; a[i] = a[j]; a[j] = t}
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
  END {
    for (i = 1; i <= k; i++) { key = names[i]; line = sprintf("%-26s", key)
      for (c = 2; c <= cols[key]; c++) line = line " " ((v[key, c, 1] ~ /^[0-9.]+$/) ? median(key, c) : v[key, c, 1])
      print line
      if (key !~ /-x$/) med[key] = median(key, 3) }
    for (key in med) if (key ~ /-shown$/ && key != "anchor-shown" && med["anchor-shown"] > 0)
      printf "%s: %.1f x the anchor (schedstat)\n", key, med[key] / med["anchor-shown"]
    for (key in med) if (key !~ /^anchor/ && key ~ /-(shown|hidden)$/) {
      how = key; sub(/.*-/, "", how)
      if (med["anchor-evaluating-" how] > 0)
        printf "%s: %.1f x the evaluating anchor %s (schedstat)\n", key, med[key] / med["anchor-evaluating-" how], how } }' "$results"
