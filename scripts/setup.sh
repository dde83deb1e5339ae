#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Idempotent, and
# quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  # A linker several times faster than ld's: the test programs link the whole engine.
  mold
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsamplerate0-dev libebur128-dev libasound2-dev
  libssl-dev python3-onnx python3-faiss ccache
  libpng-dev
  # Catalogue fixtures: resource-only PE images, and checkers of the PE and .lnk fixtures.
  binutils-mingw-w64-x86-64 python3-pefile liblnk-utils
  juce-modules-source libcurl4-openssl-dev zam-plugins dpf-source
  # The fake update service (an HTTPS server) and the test PKI it presents.
  libcpp-httplib-dev openssl
  # Signs the PE fixtures of the signature gate and checks them as a second opinion.
  osslsigncode
  # Hotkeys and the keyboard hook on an X display, tested on Xvfb with xdotool.
  libx11-dev libxi-dev libxext-dev xvfb xauth xdotool
  # Plug-in editor windows: a window manager that honours owners, xprop, the title-bar font.
  x11-utils openbox fonts-inter
  # Checks that a guarded plug-in call makes no system call per block.
  strace
  # The web view stand-in (a WebKitGTK host process) and the desktop its tests run on.
  libwebkit2gtk-4.0-dev libgtk-3-dev libx11-dev xvfb xclip x11-utils xdotool
  # NFC normalisation of the layer's NormalizeString.
  libicu-dev
  # The update helper's JSON: its transaction journal, outcome record and versions file.
  nlohmann-json3-dev
  # The release proof's test fixtures: a P-384 authority and the receipts it signs.
  python3-cryptography
  # The release proof's application package (a zip archive read in place).
  libzip-dev
  # The main window: XShape cloaking, screens and their work areas, and the interface font.
  libxext-dev libxinerama-dev libxrandr-dev fonts-inter
  # Pointer buttons held and released in the tests of a window move's end.
  libxtst-dev
  # A window manager and a tray host for the window's minimise, maximise and move, and for
  # ./scripts/run.sh --xvfb.
  openbox trayer
  # The tests run without fsync: they kill programs, never the machine, so what the page
  # cache holds survives every crash they make, and a flush only costs them time.
  eatmydata
  # A decimal-comma locale for the tests of numbers the page reads back.
  locales
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# ONNX Runtime is fetched with npm; any npm will do (Node's own packages carry one too).
if ! command -v npm >/dev/null; then missing+=(npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# ONNX Runtime is not in Debian: its C library and headers come from npm, kept outside git.
"$(dirname "$0")/fetch_onnxruntime.sh"
