#!/bin/sh
# The store setup's signers and signed fixtures, beside the code-signing PKI (whose chains and
# plain PE images it reuses): the maker's EV-style leaves and the variants the release-signer
# rule refuses, another publisher, Microsoft leaves, the hardware publisher's subject order and
# cross-certificate, an expired leaf; the driver images with their release markers, the
# catalogues, the engine stand-ins with their version resources and the pinned model. Writes
# store_signing_settings.h with the test build's settings.
# Usage: make_store_pki.sh <pki folder> <ELF to sign> <extension tool> <organisation> <serial number> <engine version>
set -eu
out=$1 elf=$2 addext=$3 org=$4 serial=$5 engine=$6
here=$(cd "$(dirname "$0")" && pwd)
sig="$out/signing"
mkdir -p "$out/store/certs" "$out/store/fixtures"
cd "$out/store/certs"

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }
root() {  # name subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}
# name subject issuer-path kind(ca|leaf) extra-extension-lines [startdate enddate]
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  if [ "$4" = ca ]; then
    printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
  else
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' > "$1.ext"
  fi
  printf '%b' "$5" >> "$1.ext"
  if [ $# -ge 7 ]; then
    mkdir -p "ca-$1"
    : > "ca-$1/index"
    printf '[ca]\ndefault_ca=d\n[d]\ndatabase=ca-%s/index\nnew_certs_dir=ca-%s\nserial=ca-%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\ncopy_extensions=none\n[p]\ncommonName=supplied\n' \
      "$1" "$1" "$1" > "ca-$1/conf"
    echo 01 > "ca-$1/serial"
    openssl ca -batch -notext -config "ca-$1/conf" -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" \
      -startdate "$6" -enddate "$7" -extfile "$1.ext" -preserveDN -out "$1.pem" 2>/dev/null
    rm -rf "ca-$1"
  else
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -sha256 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
  rm -f "$1.csr" "$1.ext"
}

# Made once per test root, so that the settings stay put between builds.
if ! cmp -s "$out/test-root.pem" made-for-root.pem || [ ! -f certs.done ]; then
rm -f certs.done
T="$sig/test-root"
code='extendedKeyUsage=codeSigning\n'
ev='certificatePolicies=2.23.140.1.3\n'
maker="/O=$org/serialNumber=$serial/CN=$org"
issue ev-ca "/O=KOVA Test Authority/CN=KOVA Test EV Code Signing CA" "$T" ca ''
issue ev-ca-other "/O=KOVA Test Authority/CN=KOVA Test EV Code Signing CA 2" "$T" ca ''
issue maker-pinned "$maker" "$T" leaf "$code"
issue maker-ev "$maker" ev-ca leaf "$code$ev"
issue maker-two-o "/O=$org/O=$org/serialNumber=$serial/CN=$org" ev-ca leaf "$code$ev"
issue maker-no-ev "$maker" ev-ca leaf "$code"
issue maker-other-issuer "$maker" ev-ca-other leaf "$code$ev"
issue maker-expired "$maker" ev-ca leaf "$code$ev" 20200101000000Z 20210101000000Z
# A second key-usage extension listing code signing, and one that does not decode.
issue maker-base "$maker" ev-ca leaf "$code$ev"
"$addext" maker-base.pem ev-ca.key 2.5.29.37 300a06082b06010505070303 maker-two-eku.pem
cp maker-base.key maker-two-eku.key
"$addext" maker-base.pem ev-ca.key 2.5.29.37 0500 maker-bad-eku.pem
cp maker-base.key maker-bad-eku.key
rm -f maker-base.pem maker-base.key
key maker-self
openssl req -x509 -new -key maker-self.key -sha256 -days 825 -subj "$maker" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" -addext "extendedKeyUsage=codeSigning" \
  -addext "certificatePolicies=2.23.140.1.3" -out maker-self.pem
issue publisher-other "/O=Other Audio Software Ltd/serialNumber=99999999/CN=Other Audio Software Ltd" "$T" leaf "$code"
# Microsoft leaves: the published organisation, its short form, two organisations, and the
# published organisation from a test authority that is not Microsoft's.
ms="/C=US/ST=Washington/L=Redmond"
issue ms-short "$ms/O=Microsoft Corp./CN=Microsoft Corporation" "$sig/ms-int" leaf "$code"
issue ms-two-o "$ms/O=Microsoft Corporation/O=Microsoft Corporation/CN=Microsoft Corporation" "$sig/ms-int" leaf "$code"
issue ms-foreign "/O=Microsoft Corporation/CN=Microsoft Corporation" "$T" leaf "$code"
# The hardware publisher with its attributes in another order, and the publisher's root
# cross-signed by another root.
issue hwp-order "/CN=Microsoft Windows Hardware Compatibility Publisher/O=Microsoft Corporation/L=Redmond/ST=Washington/C=US" \
  "$sig/hwp-int" leaf 'extendedKeyUsage=1.3.6.1.4.1.311.10.3.5,codeSigning\n'
root cross-root "/O=KOVA Test Authority/CN=KOVA Test Code Verification Root"
openssl req -new -key "$sig/hwp-root.key" -subj "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Root Certificate Authority 2010" -out cross.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > cross.ext
openssl x509 -req -in cross.csr -CA cross-root.pem -CAkey cross-root.key -CAcreateserial -days 825 -sha256 \
  -extfile cross.ext -out hwp-root-cross.pem 2>/dev/null
rm -f cross.csr cross.ext ./*.srl
cp "$out/test-root.pem" made-for-root.pem
touch certs.done
fi

digest() { openssl x509 -in "$1" -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F; }

# The driver images: resource-only PE files carrying a release marker as RCDATA.
cd "$out/store/fixtures"
image() {  # name marker
  printf '1 RCDATA\nBEGIN\n  "%s"\nEND\n' "$2" > "$1.rc"
  x86_64-w64-mingw32-windres --preprocessor=cpp -i "$1.rc" -o "$1.o"
  x86_64-w64-mingw32-ld --dll -e 0 -o "$1" "$1.o"
  rm -f "$1.rc" "$1.o"
}
marker() { printf 'KOVA_RELEASE_METADATA;schema=1;driver=%s;shm=3;status=%s;capabilities=stream-epoch-v1' "$1" "$2"; }
image sys-1.2.3.4.plain "$(marker 1.2.3.4 3)"
image sys-1.2.3.5.plain "$(marker 1.2.3.5 3)"
image sys-status2.plain "$(marker 1.2.3.4 2)"
# The two releases of the store setup's install and upgrade runs.
image sys-26.8.9.3.plain "$(marker 26.8.9.3 3)"
image sys-26.8.10.5.plain "$(marker 26.8.10.5 3)"
cert() {  # name: the certificate's folder (the store's or the code-signing PKI's)
  if [ -f "../certs/$1.pem" ]; then echo "../certs/$1"; else echo "$sig/$1"; fi
}
pesign() {  # out in leaf [intermediates...]
  o=$1 i=$2 leaf=$3
  shift 3
  mkdir -p "$(dirname "$o")"
  for c in "$leaf" "$@"; do cat "$(cert "$c").pem"; done > chain.pem
  rm -f "$o"
  osslsigncode sign -certs chain.pem -key "$(cert "$leaf").key" -h sha256 -in "$i" -out "$o" >/dev/null
  rm -f chain.pem
}
catalogue() {  # out leaf [intermediates...]
  o=$1 leaf=$2
  shift 2
  mkdir -p "$(dirname "$o")"
  # A certificate trust list's outline: its usage and a member hash, enough for the envelope.
  printf '\060\022\060\014\006\012\053\006\001\004\001\202\067\014\001\001\004\002\001\002' > ctl.der
  : > extra.pem
  for c in "$@"; do cat "$(cert "$c").pem" >> extra.pem; done
  if [ -s extra.pem ]; then set -- -certfile extra.pem; else set --; fi
  openssl cms -sign -binary -nodetach -md sha256 -econtent_type 1.3.6.1.4.1.311.10.1 -in ctl.der \
    -signer "$(cert "$leaf").pem" -inkey "$(cert "$leaf").key" "$@" -outform DER -out "$o"
  rm -f ctl.der extra.pem
}
pesign sys/whcp.sys sys-1.2.3.4.plain hwp hwp-int
pesign sys/whcp-1.2.3.5.sys sys-1.2.3.5.plain hwp hwp-int
pesign sys/whcp-status2.sys sys-status2.plain hwp hwp-int
pesign sys/whcp-26.8.9.3.sys sys-26.8.9.3.plain hwp hwp-int
pesign sys/whcp-26.8.10.5.sys sys-26.8.10.5.plain hwp hwp-int
pesign sys/maker.sys sys-1.2.3.4.plain maker-pinned
cp sys-1.2.3.4.plain sys/unsigned.sys
catalogue cat/whcp.cat hwp hwp-int
catalogue cat/maker.cat maker-pinned

# One PE image per signer of the gate's table.
for leaf in maker-pinned maker-ev maker-two-o maker-two-eku maker-bad-eku maker-no-ev maker-other-issuer \
  maker-expired maker-self publisher-other; do
  case $leaf in
    maker-pinned|maker-self|publisher-other) pesign "gate/$leaf.exe" "$out/fixtures/plain.exe" "$leaf" ;;
    maker-other-issuer) pesign "gate/$leaf.exe" "$out/fixtures/plain.exe" "$leaf" ev-ca-other ;;
    *) pesign "gate/$leaf.exe" "$out/fixtures/plain.exe" "$leaf" ev-ca ;;
  esac
done
for leaf in ms ms-short ms-two-o; do pesign "gate/$leaf.dll" "$out/fixtures/plain.dll" "$leaf" ms-int; done
pesign gate/ms-foreign.dll "$out/fixtures/plain.dll" ms-foreign
pesign gate/hwp-order.sys sys-1.2.3.4.plain hwp-order hwp-int
pesign gate/hwp-letter.sys sys-1.2.3.4.plain hwp-letter hwp-int
pesign gate/hwp-noeku.sys sys-1.2.3.4.plain hwp-noeku hwp-int
pesign gate/stray.exe "$out/fixtures/plain.exe" stray stray-root
cp gate/maker-ev.exe gate/flipped.exe
printf '\377' | dd of=gate/flipped.exe bs=1 seek=1024 conv=notrunc 2>/dev/null
rm -f sys-*.plain

# The engine stand-ins: the program with a version resource, release-signed.
engineImage() {  # out version(a,b,c,d) signer
  work="engine-work.$$"
  mkdir -p "$work" "$(dirname "$1")"
  printf '1 VERSIONINFO\nFILEVERSION %s\nPRODUCTVERSION %s\nBEGIN\n  BLOCK "StringFileInfo"\n  BEGIN\n    BLOCK "040904b0"\n    BEGIN\n      VALUE "CompanyName", "%s"\n      VALUE "FileVersion", "%s"\n    END\n  END\n  BLOCK "VarFileInfo"\n  BEGIN\n    VALUE "Translation", 0x409, 1200\n  END\nEND\n' \
    "$2" "$2" "$org" "$2" > "$work/version.rc"
  cp "$elf" "$work/engine"
  "$here/../../steam_bridge/add_version_resource.sh" "$work/version.rc" "$work/engine" "$work"
  "$here/sign_elf.sh" "$work/engine" "$1" "$(cert "$3").pem" "$(cert "$3").key"
  rm -rf "$work"
}
v=$(echo "$engine" | tr . ,)
engineImage engine/kova_engine.exe "$v,0" maker-pinned
engineImage engine/kova_engine-fourth.exe "$v,1" maker-pinned
engineImage engine/kova_engine-0.2.0.exe "0,2,0,0" maker-pinned
engineImage engine/kova_engine-other.exe "$v,0" publisher-other
pesign engine/onnxruntime.dll "$out/fixtures/plain.dll" ms ms-int
pesign engine/DirectML.dll "$out/fixtures/plain.dll" ms ms-int
# The noise-reduction model stand-in, whose digest the build pins.
i=0
: > engine/dfn3_stream.onnx
while [ $i -lt 64 ]; do printf 'dfn3 stream model stand-in block %02d\n' $i >> engine/dfn3_stream.onnx; i=$((i + 1)); done
printf 'DeepFilterNet3 streaming model.\n' > engine/dfn3_stream.README.md

# Pinned in upper case: the staged model's lower-case digest then matches only case aside.
model=$(openssl dgst -sha256 -r engine/dfn3_stream.onnx | cut -c1-64 | tr a-f A-F)
{
  echo "// Generated by sim/pki/make_store_pki.sh: the store setup's settings of the test build."
  echo "#pragma once"
  echo "#define KOVA_STORE_RELEASE_ORGANISATION \"$org\""
  echo "#define KOVA_STORE_RELEASE_SERIAL_NUMBER \"$serial\""
  echo "#define KOVA_STORE_RELEASE_COMPANY_NAME \"$org\""
  echo "#define KOVA_STORE_PINNED_RELEASE_LEAF \"$(digest ../certs/maker-pinned.pem)\""
  echo "#define KOVA_STORE_PINNED_RELEASE_ISSUER \"$(digest ../certs/ev-ca.pem)\""
  echo "#define KOVA_STORE_PINNED_WHCP_ISSUER \"$(digest "$sig/hwp-int.pem")\""
  echo "#define KOVA_STORE_PINNED_WHCP_ROOT \"$(digest "$sig/hwp-root.pem")\""
  echo "#define KOVA_STORE_ENGINE_VERSION \"$engine\""
  echo "#define KOVA_STORE_MODEL_SHA256 \"$model\""
} > ../settings.h.tmp
if cmp -s ../settings.h.tmp ../../store_signing_settings.h; then rm ../settings.h.tmp; else mv ../settings.h.tmp ../../store_signing_settings.h; fi
touch "$out/store.stamp"
