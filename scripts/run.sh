#!/usr/bin/env bash
# Sets up, builds and runs the main job: the development engine in console mode inside a
# default stand-in world (./world). Press Enter to stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
world="${KOVA_SIM_ROOT:-$root/world}"
mkdir -p "$world/drives/c/Users/user/AppData/Local" "$world/drives/c/Users/user/AppData/Roaming" "$world/log" "$world/procs"
export KOVA_SIM_ROOT="$world"
export LOCALAPPDATA='C:\Users\user\AppData\Local'
export APPDATA='C:\Users\user\AppData\Roaming'
export KOVA_SIM_SESSION=1
# The default world: the stand-in cable driver and one physical output device.
"$root/build/bin/sim/audio_service" init >/dev/null
"$root/build/bin/sim/audio_service" add-output '{0.0.0.00000000}.{run-speakers}' 'Speakers' >/dev/null 2>&1 || true
"$root/build/bin/sim/audio_service" default render all '{0.0.0.00000000}.{run-speakers}' >/dev/null
driver_out="$(mktemp)"
"$root/build/bin/sim/cable_driver" >"$driver_out" 2>&1 &
driver_pid=$!
trap 'kill "$driver_pid" 2>/dev/null || true; wait "$driver_pid" 2>/dev/null || true; rm -f "$driver_out"' EXIT
for _ in $(seq 100); do grep -q '^ready' "$driver_out" && break; sleep 0.05; done
"$root/build/bin/dev/kova_engine" --console
