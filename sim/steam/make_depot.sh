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

mkdir -p "$depot/engine" "$depot/driver"
cp "$fixtures/engine/kova_engine.exe" "$fixtures/engine/onnxruntime.dll" "$depot/engine/"
driver="$depot/driver"
printf '%s\r\n' '[Version]' 'Signature="$Windows NT$"' 'Class=MEDIA' 'ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}' \
  'Provider=%ProviderName%' 'CatalogFile=kova_audio.cat' "DriverVer=$date,$version" '' '[Manufacturer]' \
  '%ProviderName%=KovaAudioDevices,NTamd64.10.0...19041' '' '[KovaAudioDevices.NTamd64.10.0...19041]' \
  '%DeviceDesc%=KovaAudio_Install,Root\KovaAudio' '' '[KovaAudio_Install.Services]' \
  'AddService=KovaAudio,0x00000002,KovaAudio_Service' '' '[Strings]' 'ProviderName="KOVA Audio"' \
  'DeviceDesc="KOVA Virtual Audio"' > "$driver/kova_audio.inf"
cp "$image" "$driver/kova_audio.sys"
cp "$fixtures/cat/whcp.cat" "$driver/kova_audio.cat"
"$here/../pki/sign_elf.sh" "$devnode" "$driver/kova_devnode.exe" "$pki/store/certs/maker-pinned.pem" "$pki/store/certs/maker-pinned.key"
digest() { sha256sum "$1" | cut -c1-64; }
signer=$(openssl x509 -in "$pki/signing/hwp.pem" -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F)
cat > "$driver/kova_driver_release.json" <<JSON
{
  "schema": "com.kova.driver.release",
  "version": 1,
  "packageKind": "attested",
  "releaseVersion": "$version",
  "inf": {"date": "$date", "version": "$version"},
  "abi": {"shmVersion": 3, "statusSchemaVersion": 3, "capabilities": ["stream-epoch-v1"]},
  "signer": {"certificateSha256": "$signer"},
  "files": {
    "kova_audio.inf": "$(digest "$driver/kova_audio.inf")",
    "kova_audio.sys": "$(digest "$driver/kova_audio.sys")",
    "kova_audio.cat": "$(digest "$driver/kova_audio.cat")"
  }
}
JSON
echo "depot $version at $depot"
