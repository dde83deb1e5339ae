#!/usr/bin/env bash
# Writes the third-party notices file the installer lays into the installation
# (<install>\compliance\THIRD-PARTY-NOTICES.txt): for each library KOVA ships or links, its
# name and the copyright and licence text its distribution carries.
#   scripts/third_party_notices.sh <output file>
# Fails, leaving no output, when a notice is missing or the result is not UTF-8 text.
set -euo pipefail
out="$1"
ort="${KOVA_ORT_DIR:-$HOME/.cache/kova/onnxruntime-1.29.0}"
doc=/usr/share/doc
# name|file, in the order they are listed.
components=(
  "JUCE|$doc/juce-modules-source/copyright"
  "ONNX Runtime|$ort/LICENSE"
  "ONNX Runtime's own third-party notices|$ort/ThirdPartyNotices.txt"
  "libsamplerate|$doc/libsamplerate0/copyright"
  "libebur128|$doc/libebur128-1/copyright"
  "libcurl|$doc/libcurl4/copyright"
  "OpenSSL|$doc/libssl3/copyright"
  "ICU|$doc/libicu72/copyright"
  "libpng|$doc/libpng16-16/copyright"
  "zlib|$doc/zlib1g/copyright"
  "FreeType|$doc/libfreetype6/copyright"
)
mkdir -p "$(dirname "$out")"
tmp="$(mktemp "$out.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
{
  echo "KOVA third-party notices"
  echo
  echo "KOVA includes or links the following third-party software. Each is listed with the"
  echo "copyright and licence text of its distribution."
  for entry in "${components[@]}"; do
    file="${entry#*|}"
    [[ -s "$file" ]] || { echo "third_party_notices: missing notice $file" >&2; exit 1; }
    echo
    echo "================================================================================"
    echo "${entry%%|*}"
    echo "================================================================================"
    echo
    cat "$file"
  done
} >"$tmp"
# No NUL bytes, well-formed UTF-8, and within what the application displays (16 MiB).
if tr -d '\000' <"$tmp" | cmp -s - "$tmp" && iconv -f UTF-8 -t UTF-8 "$tmp" >/dev/null 2>&1 &&
   (($(stat -c %s "$tmp") <= 16777216)); then
  chmod 644 "$tmp"
  mv -f "$tmp" "$out"
  trap - EXIT
else
  echo "third_party_notices: the notices are not UTF-8 text of at most 16 MiB" >&2
  exit 1
fi
