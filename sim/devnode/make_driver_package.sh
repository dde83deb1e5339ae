#!/usr/bin/env bash
# Makes a driver package folder as a driver update carries it:
#   make_driver_package.sh <out dir> <DriverVer version> <DriverVer date> [options]
# kova_audio.inf with that DriverVer; kova_audio.sys, a native PE image holding the release
# marker for that version, signed by the hardware-publisher look-alike; kova_audio.cat;
# kova_devnode.exe, the stand-in signed by the release signer; kova_driver_release.json from
# the files' real digests. Options:
#   --pki <dir>          the build tree's sim/pki (signing/, where the keys are)
#   --devnode <program>  the stand-in to install (bin/sim/devnode_standin)
#   --marker <text>      the marker bytes instead of the release marker
#   --pad <bytes>        that many zero bytes more in the image
#   --signer <name>      the image's signer (default hwp, chain hwp-int)
#   --shipped-inf        the INF as the product ships it (provider "KOVA Audio", the KovaAudio
#                        service), which the real device-node helper binds and proves
#   --image <file>       a signed image taken as it is (by the --signer), with
#   --catalogue <file>   its catalogue, instead of the built ones
#   --helper-cert <pem>  the helper's signer (its key beside, .key), instead of the release signer
set -euo pipefail
out=$1 version=$2 date=$3
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
pki="" devnode="" marker="" pad=0 signer=hwp shipped=0 image="" catalogue="" helper_cert=""
while (($#)); do
  case "$1" in
    --pki) pki=$2; shift 2 ;;
    --devnode) devnode=$2; shift 2 ;;
    --marker) marker=$2; shift 2 ;;
    --pad) pad=$2; shift 2 ;;
    --signer) signer=$2; shift 2 ;;
    --shipped-inf) shipped=1; shift ;;
    --image) image=$2; shift 2 ;;
    --catalogue) catalogue=$2; shift 2 ;;
    --helper-cert) helper_cert=$2; shift 2 ;;
    *) echo "make_driver_package: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$pki" && -n "$devnode" ]] || { echo "make_driver_package: --pki and --devnode are needed" >&2; exit 2; }
[[ -n "$marker" ]] || marker="KOVA_RELEASE_METADATA;schema=1;driver=${version};shm=3;status=3;capabilities=stream-epoch-v1"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '[Version]\r\nSignature="$Windows NT$"\r\nClass=MEDIA\r\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\nProvider=%%ProviderName%%\r\nCatalogFile=kova_audio.cat\r\nDriverVer=%s,%s\r\nPnpLockdown=1\r\n\r\n[Manufacturer]\r\n%%ProviderName%%=KovaAudioDevices,NTamd64.10.0...19041\r\n\r\n[KovaAudioDevices.NTamd64.10.0...19041]\r\n%%DeviceDesc%%=KovaAudio_Install,Root\\KovaAudio\r\n\r\n[KovaAudio_Install.Services]\r\nAddService=KovaAudio,0x00000002,KovaAudio_Service\r\n\r\n[Strings]\r\nProviderName="KOVA Audio"\r\nDeviceDesc="KOVA Virtual Audio"\r\n' \
  "$date" "$version" > "$out/kova_audio.inf"
if ((shipped)); then
  printf '[Version]\r\nSignature="$Windows NT$"\r\nClass=MEDIA\r\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\nProvider=%%ProviderName%%\r\nCatalogFile=kova_audio.cat\r\nDriverVer=%s,%s\r\n\r\n[Manufacturer]\r\n%%ProviderName%%=KovaAudioDevices,NTamd64.10.0...19041\r\n\r\n[KovaAudioDevices.NTamd64.10.0...19041]\r\n%%DeviceDesc%%=KovaAudio_Install,Root\\KovaAudio\r\n\r\n[KovaAudio_Install.Services]\r\nAddService=KovaAudio,0x00000002,KovaAudio_Service\r\n\r\n[Strings]\r\nProviderName="KOVA Audio"\r\nDeviceDesc="KOVA Virtual Audio"\r\n' \
    "$date" "$version" > "$out/kova_audio.inf"
fi

if [[ -n "$image" ]]; then
  cp "$image" "$out/kova_audio.sys"
else
escaped=${marker//\\/\\\\}
escaped=${escaped//\"/\\\"}
cat > "$work/image.s" <<ASM
  .section .rdata,"dr"
release_marker:
  .ascii "${escaped}"
  .fill ${pad},1,0
  .text
  .globl DriverEntry
DriverEntry:
  xorl %eax, %eax
  ret
ASM
x86_64-w64-mingw32-as "$work/image.s" -o "$work/image.o"
x86_64-w64-mingw32-ld --subsystem native -e DriverEntry -o "$work/kova_audio.sys" "$work/image.o"
if [[ "$signer" == hwp ]]; then chain=(hwp hwp-int); else chain=("$signer" hwp-int); fi
for c in "${chain[@]}"; do cat "$pki/signing/$c.pem"; done > "$work/chain.pem"
rm -f "$out/kova_audio.sys"
osslsigncode sign -certs "$work/chain.pem" -key "$pki/signing/$signer.key" -h sha256 \
  -in "$work/kova_audio.sys" -out "$out/kova_audio.sys" >/dev/null
fi

if [[ -n "$catalogue" ]]; then
  cp "$catalogue" "$out/kova_audio.cat"
else
  printf 'KOVA catalogue for %s\n' "$version" > "$out/kova_audio.cat"
fi
rm -f "$out/kova_devnode.exe"
# Stripped as a release ships it: packages are copied into many worlds.
strip -o "$work/kova_devnode" "$devnode"
[[ -n "$helper_cert" ]] || helper_cert="$pki/signing/release.pem"
"$here/../pki/sign_elf.sh" "$work/kova_devnode" "$out/kova_devnode.exe" "$helper_cert" "${helper_cert%.pem}.key" >/dev/null

digest() { sha256sum "$1" | cut -c1-64; }
signer_digest=$(openssl x509 -in "$pki/signing/$signer.pem" -outform DER | sha256sum | cut -c1-64)
cat > "$out/kova_driver_release.json" <<JSON
{
  "schema": "com.kova.driver.release",
  "version": 1,
  "releaseVersion": "${version}",
  "packageKind": "attested",
  "inf": {"date": "${date}", "version": "${version}"},
  "abi": {"shmVersion": 3, "statusSchemaVersion": 3, "capabilities": ["stream-epoch-v1"]},
  "signer": {"certificateSha256": "${signer_digest}"},
  "files": {
    "kova_audio.inf": "$(digest "$out/kova_audio.inf")",
    "kova_audio.sys": "$(digest "$out/kova_audio.sys")",
    "kova_audio.cat": "$(digest "$out/kova_audio.cat")"
  }
}
JSON
