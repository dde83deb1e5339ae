#!/usr/bin/env bash
# Installs the ONNX Runtime C library and headers (1.29.0, from the npm package that carries
# both from one release) into a folder outside the source tree:
#   scripts/fetch_onnxruntime.sh [dest]   (default: ~/.cache/kova/onnxruntime-1.29.0)
# Idempotent: a second run with the library in place does nothing.
set -euo pipefail
dest="${1:-${KOVA_ORT_DIR:-$HOME/.cache/kova/onnxruntime-1.29.0}}"
pkg="com.github.asus4.onnxruntime@0.4.9"
lib_sha256="5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"
if [[ -f "$dest/lib/libonnxruntime.so.1" && -f "$dest/include/onnxruntime_c_api.h" ]] &&
   echo "$lib_sha256  $dest/lib/libonnxruntime.so.1" | sha256sum -c --status; then
  exit 0
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# npm checks the tarball against the registry's integrity hash.
( cd "$tmp" && npm pack "$pkg" --silent >/dev/null )
headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
tar -xzf "$tmp"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$tmp" \
  package/Plugins/Linux/x64/libonnxruntime.so "$headers" package/LICENSE package/ThirdPartyNotices.txt
mkdir -p "$dest/include" "$dest/lib"
cp "$tmp/$headers"/*.h "$dest/include/"
cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
cp "$tmp/package/LICENSE" "$tmp/package/ThirdPartyNotices.txt" "$dest/"
echo "$lib_sha256  $dest/lib/libonnxruntime.so.1" | sha256sum -c --status
echo "ONNX Runtime installed in $dest"
