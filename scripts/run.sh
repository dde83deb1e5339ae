#!/usr/bin/env bash
# Sets up, builds and runs the main job inside a default stand-in world (./world). A world
# without a saved session gets the demo session: all ten cables unmuted, each sent to the bus
# of its own number, which its recording side carries, and bus 0 monitored, so that a tone
# played into cable 0 (bin/sim/cable_tool play 0 --tone 440) is heard on the output device and
# every cable can be recorded back (bin/sim/cable_tool record 0 --out take.wav).
#
# With a display (DISPLAY set) it runs the whole product there: KOVA installed in the world
# with the demo page as its `ui` folder and the real engine as engine\kova_engine.exe, which
# KOVA starts itself. `--xvfb` gives it a private display (Xvfb with openbox and trayer), the
# first free one or the one named (`--xvfb :7`), and writes a screenshot of it to
# world/screenshot.png. Without a display it runs the development engine, installed as
# engine\kova_engine.exe, in console mode. Press Enter to stop. One run per world: a second
# one in the same world says that KOVA already runs there and stops.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--xvfb [:<display>]]
  Sets up, builds and runs KOVA in the stand-in world ./world (KOVA_SIM_ROOT names another).
  With DISPLAY set: the desktop application there. --xvfb: on a private Xvfb display, the
  first free one or the one named (":7" or "7"), with a screenshot in <world>/screenshot.png.
  Otherwise the engine alone in console mode. Press Enter to stop.
TEXT
}
mode=console
xvfb_display=""
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --xvfb) mode=xvfb
      if [[ "${2:-}" =~ ^:?[0-9]+$ ]]; then xvfb_display=":${2#:}"; shift; fi ;;
    --xvfb=*) mode=xvfb; xvfb_display="${1#--xvfb=}"
      [[ "$xvfb_display" =~ ^:?[0-9]+$ ]] || { echo "run.sh: --xvfb takes a display number such as :7, not \"$xvfb_display\"" >&2; exit 2; }
      xvfb_display=":${xvfb_display#:}" ;;
    *) echo "run.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [[ "$mode" != xvfb && -n "${DISPLAY:-}" ]]; then mode=desktop; fi
bin="$root/build/bin"
world="${KOVA_SIM_ROOT:-$root/world}"
mkdir -p "$world"
export KOVA_SIM_ROOT="$world"
# One run per world, held for as long as this run or anything it started lives (they inherit
# the lock); an engine of this world started some other way counts too.
exec {run_lock}>>"$world/run.lock"
if ! flock -n "$run_lock"; then
  echo "KOVA already runs in the world $world (run.sh pid $(head -n1 "$world/run.lock" 2>/dev/null || echo unknown)): stop that run first (Enter in its terminal), or name another world with KOVA_SIM_ROOT." >&2
  exit 1
fi
world_engines() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ "$(readlink "$proc/exe" 2>/dev/null)" == */engine/kova_engine.exe ]] || continue
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "KOVA_SIM_ROOT=$world" && echo "${proc#/proc/}"
  done
  return 0
}
running="$(world_engines | tr '\n' ' ')"
if [[ -n "$running" ]]; then
  echo "KOVA already runs in the world $world (engine pid ${running% }): stop it first, or name another world with KOVA_SIM_ROOT." >&2
  exit 1
fi
echo "$$" >"$world/run.lock"
# KOVA_RUN_PREBUILT=1: the tree is set up and built already (the docs' own test runs this so).
if [[ "${KOVA_RUN_PREBUILT:-0}" != 1 ]]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" "$root/build"
fi
export KOVA_SIM_SESSION=1
# Every world is laid out as a fresh Windows profile, and its programs get that profile's
# environment (some names, such as ProgramFiles(x86), are no shell names: env passes them).
"$bin/sim/world" init
mapfile -t world_env < <("$bin/sim/world" env)
# TMP and TEMP are the world's Windows paths; Linux code of its programs looks at TMPDIR first.
world_env+=("TMPDIR=${TMPDIR:-/tmp}")
in_world() { env "${world_env[@]}" "$@"; }
# For "start_in_world program &": the background subshell becomes the program, so $! is its pid.
start_in_world() { exec env "${world_env[@]}" "$@"; }
kova_data="$world/drives/c/Users/user/AppData/Local/KOVA"
if [ ! -e "$kova_data/engine_session.ndjson" ]; then
  mkdir -p "$kova_data"
  cp "$root/scripts/demo_session.ndjson" "$kova_data/engine_session.ndjson"
fi
# The default world: the stand-in cable driver and one physical output device.
in_world "$bin/sim/audio_service" init >/dev/null
in_world "$bin/sim/audio_service" add-output '{0.0.0.00000000}.{run-speakers}' 'Speakers' >/dev/null 2>&1 || true
in_world "$bin/sim/audio_service" default render all '{0.0.0.00000000}.{run-speakers}' >/dev/null

pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${driver_out:-}"
}
trap cleanup EXIT
driver_out="$(mktemp)"
start_in_world "$bin/sim/cable_driver" >"$driver_out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$driver_out" && break; sleep 0.05; done

# The installation, as the installer lays it out: the engine (and, with a display, KOVA and
# its page) under Program Files, so that the engine's probe children start from there too.
install="$world/drives/c/Program Files/KOVA"
mkdir -p "$install/engine"

if [[ "$mode" == console ]]; then
  echo "No display: running the engine in console mode. To see the desktop application: ./scripts/run.sh --xvfb (a private display, with a screenshot) or run this with DISPLAY set."
  # The development flavour, for its console mode, installed where the real one goes.
  cp -f "$bin/dev/kova_engine" "$install/engine/kova_engine.exe"
  in_world "$install/engine/kova_engine.exe" --console
  exit 0
fi

if [[ "$mode" == xvfb ]]; then
  # The display named, or the first free one (Xvfb writes the number it took).
  exec {display_fd}< <(Xvfb ${xvfb_display:+"$xvfb_display"} -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
  read -r _ xvfb_pid <&"$display_fd"
  pids+=("$xvfb_pid")
  if ! read -r -t 10 display_number <&"$display_fd"; then
    echo "run.sh: Xvfb could not start${xvfb_display:+ on display $xvfb_display (another X server may hold it)}." >&2
    exit 1
  fi
  export DISPLAY=":$display_number"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  trayer --edge bottom --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
  pids+=($!)
  echo "A private display $DISPLAY with openbox and trayer."
fi

cp -f "$bin/app/KOVA.exe" "$install/KOVA.exe"
cp -f "$bin/product/kova_engine" "$install/engine/kova_engine.exe"
rm -rf "$install/ui"
cp -r "$root/sim/ui_demo" "$install/ui"
"$root/scripts/third_party_notices.sh" "$install/compliance/THIRD-PARTY-NOTICES.txt"
start_in_world "$install/KOVA.exe" >"$world/log/kova.out" 2>&1 &
kova_pid=$!
pids+=("$kova_pid")
for _ in $(seq 300); do
  xdotool search --name '^KOVA$' >/dev/null 2>&1 && break
  sleep 0.1
done
echo "KOVA runs (pid $kova_pid) and starts the engine; its log is $kova_data/app.log."
if [[ "$mode" == xvfb ]]; then
  # The page has painted and the engine runs; a tone in cable 0 moves its meter for the shot.
  sleep 5
  start_in_world "$bin/sim/cable_tool" play 0 --tone 440 --seconds 4 >/dev/null 2>&1 &
  tone_pid=$!
  sleep 2
  in_world "$bin/sim/desktop_shot" "$world/screenshot.png" && echo "Screenshot: $world/screenshot.png"
  wait "$tone_pid" 2>/dev/null || true
fi
if [[ -t 0 ]]; then
  echo "Press Enter to stop."
  read -r _ || true
fi
# KOVA leaves the engine running when it quits, as installed; this run stops what it started.
kill "$kova_pid" 2>/dev/null || true
wait "$kova_pid" 2>/dev/null || true
# The engines of this world.
for pid in $(world_engines); do kill "$pid" 2>/dev/null || true; done
