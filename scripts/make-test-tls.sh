#!/usr/bin/env bash
# Makes the test CA and the loopback certificates that the end-to-end fakes
# serve, in tests/fixtures/tls/ (the test build trusts ca.pem through
# KELVORA_EXTRA_CA_FILE). Keys are made here, never committed. Does nothing when
# a valid set is already there.
#   ca.pem                          the test CA (its key is thrown away)
#   server.pem / server.key         127.0.0.1 and localhost, signed by the CA
#   untrusted.pem / untrusted.key   127.0.0.1, self-signed (must be refused)
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/tls"
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9

if [ -f "$dir/ca.pem" ] && [ -f "$dir/server.key" ] && [ -f "$dir/untrusted.key" ] &&
   openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null 2>&1 &&
   openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null 2>&1; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -days 3650 -subj "/CN=Kelvora Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem

key server.key
openssl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext \
  -out server.pem 2>/dev/null

key untrusted.key
openssl req -x509 -new -key untrusted.key -days 3650 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -out untrusted.pem

chmod 600 ./*.key
mv ca.pem server.key server.pem untrusted.key untrusted.pem "$dir/"
