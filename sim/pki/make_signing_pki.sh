#!/bin/sh
# The code-signing chains of the test build and the signed fixtures the signature gate is
# tried on. The release signer is issued by the test root (the TLS root); the hardware
# publisher and Microsoft chains are look-alikes with their own roots, the published subjects
# and key usages, and the variants the policies must refuse. Writes signing_pins.h with the
# digests the test build pins. EC P-256 keys throughout.
# Usage: make_signing_pki.sh <pki folder holding test-root.pem/.key> <PE source> <ELF to sign>
set -eu
out=$1
src=$2
elf=$3
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
mkdir -p signing fixtures
cd signing

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }
root() {  # name subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}
# name subject issuer kind(ca|leaf) eku(or -) [startdate enddate]
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  if [ "$4" = ca ]; then
    printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
  else
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' > "$1.ext"
    [ "$5" = - ] || printf 'extendedKeyUsage=%s\n' "$5" >> "$1.ext"
  fi
  if [ $# -ge 7 ]; then
    # openssl ca is the one place that takes explicit dates: the expired leaf.
    mkdir -p "ca-$1"
    : > "ca-$1/index"
    printf '[ca]\ndefault_ca=d\n[d]\ndatabase=ca-%s/index\nnew_certs_dir=ca-%s\nserial=ca-%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\ncopy_extensions=none\n[p]\ncommonName=supplied\n' \
      "$1" "$1" "$1" > "ca-$1/conf"
    echo 01 > "ca-$1/serial"
    openssl ca -batch -notext -config "ca-$1/conf" -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" \
      -startdate "$6" -enddate "$7" -extfile "$1.ext" -preserveDN -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -sha256 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
  rm -f "$1.csr" "$1.ext"
}

# The chains are made once per tree and per test root, so the pins stay put between builds.
if ! cmp -s ../test-root.pem test-root.pem || [ ! -f chains.done ]; then
rm -f chains.done
cp ../test-root.pem test-root.pem
cp ../test-root.key test-root.key
code=1.3.6.1.5.5.7.3.3
whcp=1.3.6.1.4.1.311.10.3.5
mscode=1.3.6.1.4.1.311.76.8.1
ms="/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation"

issue release "/CN=KOVA Release Signer" test-root leaf codeSigning
issue release-other "/CN=KOVA Release Signer" test-root leaf codeSigning
issue onnx "/CN=ONNX Runtime Test Signer" test-root leaf codeSigning
issue directml "/CN=DirectML Test Signer" test-root leaf codeSigning

root hwp-root "$ms/CN=Microsoft Root Certificate Authority 2010"
issue hwp-int "$ms/CN=Microsoft Windows Third Party Component CA 2014" hwp-root ca -
issue hwp "$ms/CN=Microsoft Windows Hardware Compatibility Publisher" hwp-int leaf "$whcp,$code"
issue hwp-noeku "$ms/CN=Microsoft Windows Hardware Compatibility Publisher" hwp-int leaf "$code"
issue hwp-letter "$ms/CN=Microsoft Windows Hardware Compatibility Publishes" hwp-int leaf "$whcp,$code"
issue hwp-int2 "$ms/CN=Microsoft Windows Third Party Component CA 2014 Sub" hwp-int ca -
issue hwp-four "$ms/CN=Microsoft Windows Hardware Compatibility Publisher" hwp-int2 leaf "$whcp,$code"
issue hwp-expired "$ms/CN=Microsoft Windows Hardware Compatibility Publisher" hwp-int leaf "$whcp,$code" \
  20200101000000Z 20210101000000Z

root ms-root "$ms/CN=Microsoft Root Certificate Authority 2011"
issue ms-int "$ms/CN=Microsoft Code Signing PCA 2011" ms-root ca -
issue ms-int2 "$ms/CN=Microsoft Code Signing PCA 2024" ms-root ca -
issue ms-int-unpinned "$ms/CN=Microsoft Code Signing PCA 2010" ms-root ca -
issue ms "$ms/CN=Microsoft Corporation" ms-int leaf "$mscode,$code"
issue ms-unpinned "$ms/CN=Microsoft Corporation" ms-int-unpinned leaf "$mscode,$code"

# A root no world trusts.
root stray-root "/CN=KOVA Stray Root"
issue stray "/CN=KOVA Release Signer" stray-root leaf codeSigning

touch chains.done
fi

# The maker's code-signing leaves (a second key of the same subject, and another organisation)
# and the store SDK's signer with a look-alike, under the test root; made once per test root.
if ! cmp -s ../test-root.pem maker-root.pem || [ ! -f maker.done ]; then
rm -f maker.done
issue maker "/O=KOVA Audio Ltd/CN=KOVA Audio Ltd" test-root leaf codeSigning
issue maker-second "/O=KOVA Audio Ltd/CN=KOVA Audio Ltd" test-root leaf codeSigning
issue maker-other-org "/O=KOVA Audio Limited/CN=KOVA Audio Ltd" test-root leaf codeSigning
issue vendor "/O=Valve Corp./CN=Valve Corp." test-root leaf codeSigning
issue vendor-other "/O=Valve Corporation/CN=Valve Corp." test-root leaf codeSigning
cp ../test-root.pem maker-root.pem
touch maker.done
fi

cat test-root.pem hwp-root.pem ms-root.pem > ../signing-roots.pem
rm -f ./*.srl

digest() { openssl x509 -in "$1.pem" -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F; }
{
  echo "// Generated by sim/pki/make_signing_pki.sh: the test build's pinned signer digests."
  echo "#pragma once"
  echo "#define KOVA_PIN_RELEASE_SIGNER \"$(digest release)\""
  echo "#define KOVA_PIN_ONNXRUNTIME \"$(digest onnx)\""
  echo "#define KOVA_PIN_DIRECTML \"$(digest directml)\""
  echo "#define KOVA_PIN_WHCP_INTERMEDIATE \"$(digest hwp-int)\""
  echo "#define KOVA_PIN_WHCP_ROOT \"$(digest hwp-root)\""
  echo "#define KOVA_PIN_MICROSOFT_ROOT \"$(digest ms-root)\""
  echo "#define KOVA_PIN_MICROSOFT_INTERMEDIATE_1 \"$(digest ms-int)\""
  echo "#define KOVA_PIN_MICROSOFT_INTERMEDIATE_2 \"$(digest ms-int2)\""
} > ../signing_pins.h.tmp
if cmp -s ../signing_pins.h.tmp ../signing_pins.h; then rm ../signing_pins.h.tmp; else mv ../signing_pins.h.tmp ../signing_pins.h; fi

# The PE images: one program and one library from the MinGW assembler and linker.
cd ../fixtures
x86_64-w64-mingw32-as "$src" -o image.o
x86_64-w64-mingw32-ld -e start -o plain.exe image.o
x86_64-w64-mingw32-ld --dll -e 0 -o plain.dll image.o
rm -f image.o
chain() {  # leaf [intermediates...]: the certificates a signature carries, leaf first
  for c in "$@"; do cat "../signing/$c.pem"; done > chain.pem
}
# variant name source leaf [intermediates...]
sign() {
  variant=$1 name=$2 source=$3 leaf=$4
  shift 4
  mkdir -p "$variant"
  chain "$leaf" "$@"
  rm -f "$variant/$name"
  osslsigncode sign -certs chain.pem -key "../signing/$leaf.key" -h sha256 -in "$source" -out "$variant/$name" >/dev/null
  rm -f chain.pem
}
sign release kova_updater.exe plain.exe release
sign hwp kova_updater.exe plain.exe hwp hwp-int
sign release kova_audio.sys plain.dll release
sign hwp kova_audio.sys plain.dll hwp hwp-int
sign hwp-noeku kova_audio.sys plain.dll hwp-noeku hwp-int
sign hwp-letter kova_audio.sys plain.dll hwp-letter hwp-int
sign hwp-four kova_audio.sys plain.dll hwp-four hwp-int2 hwp-int
sign hwp-expired kova_audio.sys plain.dll hwp-expired hwp-int
sign ms onnxruntime_providers_shared.dll plain.dll ms ms-int
sign ms-unpinned onnxruntime_providers_shared.dll plain.dll ms-unpinned ms-int-unpinned
sign ms DirectML.dll plain.dll ms ms-int
sign onnx onnxruntime.dll plain.dll onnx
sign directml DirectML.dll plain.dll directml
sign release-other kova_updater.exe plain.exe release-other
sign stray kova_updater.exe plain.exe stray
# The TLS leaf of the test root may sign no code.
mkdir -p wrong-usage
cat ../service.pem > chain.pem
rm -f wrong-usage/kova_updater.exe
osslsigncode sign -certs chain.pem -key ../service.key -h sha256 -in plain.exe -out wrong-usage/kova_updater.exe >/dev/null
rm -f chain.pem
# The release signature with one byte of the signed image changed afterwards.
mkdir -p flipped
cp release/kova_updater.exe flipped/kova_updater.exe
printf '\377' | dd of=flipped/kova_updater.exe bs=1 seek=1024 conv=notrunc 2>/dev/null
mkdir -p unsigned
cp plain.exe unsigned/kova_updater.exe

# The product's own programs here are ELF files: the release signature in a trailer.
mkdir -p elf
"$here/sign_elf.sh" "$elf" elf/kova_engine.exe ../signing/release.pem ../signing/release.key
"$here/sign_elf.sh" "$elf" elf-stray/kova_engine.exe ../signing/stray.pem ../signing/stray.key
touch ../signing.stamp
