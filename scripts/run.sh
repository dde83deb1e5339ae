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
exec "$root/build/bin/dev/kova_engine" --console
