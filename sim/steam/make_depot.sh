#!/usr/bin/env bash
# Lays out the store edition's depot as the store client leaves it before the store setup runs:
#   make_depot.sh <depot folder> <driver version> <DriverVer date> --pki <build/sim/pki> --devnode <kova_devnode>
# "engine": the store PKI's signed engine and its runtime library; "driver": the five-file
# package of that build (the shipped INF, the hardware publisher's image of that version and
# its catalogue, the device-node helper signed by the maker, and the release metadata naming
# their digests and the image's signer). Images exist for the test builds 26.8.9.3 and 26.8.10.5.
set -euo pipefail
depot=$1 version=$2 date=$3
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
pki="" devnode=""
while (($#)); do
  case "$1" in
    --pki) pki=$2; shift 2 ;;
    --devnode) devnode=$2; shift 2 ;;
    *) echo "make_depot: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$pki" && -n "$devnode" ]] || { echo "make_depot: --pki and --devnode are needed" >&2; exit 2; }
fixtures="$pki/store/fixtures"
image="$fixtures/sys/whcp-$version.sys"
[[ -f "$image" ]] || { echo "make_depot: no signed driver image of $version" >&2; exit 2; }

mkdir -p "$depot/engine"
cp "$fixtures/engine/kova_engine.exe" "$fixtures/engine/onnxruntime.dll" "$depot/engine/"
"$here/../devnode/make_driver_package.sh" "$depot/driver" "$version" "$date" --pki "$pki" --devnode "$devnode" --shipped-inf \
  --image "$image" --catalogue "$fixtures/cat/whcp.cat" --helper-cert "$pki/store/certs/maker-pinned.pem"
echo "depot $version at $depot"
