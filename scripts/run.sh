#!/usr/bin/env bash
# Sets up, builds and runs the main job: the development engine in console mode inside a
# default stand-in world (./world). Press Enter to stop it. A world without a saved session
# gets the demo session: cable 0 unmuted and sent to bus 0, the monitored bus, so that a tone
# played into cable 0 (bin/sim/cable_tool play 0 --tone 440) is heard on the output device
# and can be recorded back from cable 0 (bin/sim/cable_tool record 0 --out take.wav).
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
kova_data="$world/drives/c/Users/user/AppData/Local/KOVA"
if [ ! -e "$kova_data/engine_session.ndjson" ]; then
  mkdir -p "$kova_data"
  cp "$root/scripts/demo_session.ndjson" "$kova_data/engine_session.ndjson"
fi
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
