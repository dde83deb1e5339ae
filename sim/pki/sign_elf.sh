#!/bin/sh
# Signs a program of this platform with a trailer the layer's code trust reads:
# [CMS SignedData, detached over the bytes before it][u32 length, little-endian]["KOVASIG1"].
# Usage: sign_elf.sh <input> <output> <signer certificate> <signer key> [intermediates.pem]
set -eu
in=$1 out=$2 cert=$3 key=$4
mkdir -p "$(dirname "$out")"
sig="$out.sig.$$"
if [ $# -ge 5 ]; then
  openssl cms -sign -binary -md sha256 -in "$in" -signer "$cert" -inkey "$key" -certfile "$5" -outform DER -out "$sig"
else
  openssl cms -sign -binary -md sha256 -in "$in" -signer "$cert" -inkey "$key" -outform DER -out "$sig"
fi
n=$(wc -c < "$sig")
le() { printf "\\$(printf %o $(($1 & 255)))"; }
{ cat "$in" "$sig"; le "$n"; le $((n >> 8)); le $((n >> 16)); le $((n >> 24)); printf KOVASIG1; } > "$out.tmp.$$"
rm -f "$sig"
chmod 755 "$out.tmp.$$"
mv "$out.tmp.$$" "$out"
