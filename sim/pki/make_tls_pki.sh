#!/bin/sh
# The test root and the TLS leaf of the fake update service, for both build hosts of the test
# build. EC P-256 keys, so a fresh build tree makes them in well under a second.
# Usage: make_tls_pki.sh <output folder> <host>...
set -eu
out=$1
shift
mkdir -p "$out"
cd "$out"
openssl ecparam -name prime256v1 -genkey -noout -out test-root.key 2>/dev/null
openssl req -x509 -new -key test-root.key -sha256 -days 3650 -subj "/CN=KOVA Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out test-root.pem
openssl ecparam -name prime256v1 -genkey -noout -out service.key 2>/dev/null
openssl req -new -key service.key -subj "/CN=$1" -out service.csr
names=""
for host in "$@"; do names="${names:+$names,}DNS:$host"; done
printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$names" > service.ext
openssl x509 -req -in service.csr -CA test-root.pem -CAkey test-root.key -CAcreateserial -days 825 -sha256 \
  -extfile service.ext -out service.pem 2>/dev/null
# A root that signed nothing here: trusting it alone must refuse the service.
openssl ecparam -name prime256v1 -genkey -noout -out other-root.key 2>/dev/null
openssl req -x509 -new -key other-root.key -sha256 -days 3650 -subj "/CN=KOVA Other Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out other-root.pem
rm -f other-root.key service.csr service.ext test-root.srl
