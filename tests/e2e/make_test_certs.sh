#!/usr/bin/env bash
# Makes the certificates of one end-to-end run in DIR:
#   ca.pem / ca.key              the test CA (the only root the client is told to trust)
#   server.pem / server.key      leaf signed by the test CA, served on the main and probe ports
#   untrusted.pem / untrusted.key self-signed leaf with the same names, served on the untrusted port
# Both leaves name the test hosts, localhost, 127.0.0.1 and ::1, so the only
# difference between them is trust. EC P-256 keys keep this quick.
set -euo pipefail
dir=${1:?usage: make_test_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

sans="DNS:zelvra.test,DNS:v4.zelvra.test,DNS:v6.zelvra.test,DNS:*.zelvra.test,DNS:localhost,IP:127.0.0.1,IP:::1"
days=2

openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days "$days" -subj "/O=ZelvraCheck tests/CN=ZelvraCheck Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" \
  -out ca.pem 2>/dev/null

cat > leaf.ext <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$sans
authorityKeyIdentifier=keyid
EOF

openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null
openssl req -new -key server.key -subj "/O=ZelvraCheck tests/CN=zelvra.test" -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days "$days" \
  -extfile leaf.ext -out server.pem 2>/dev/null

openssl ecparam -name prime256v1 -genkey -noout -out untrusted.key 2>/dev/null
openssl req -x509 -new -key untrusted.key -sha256 -days "$days" -subj "/O=Nobody/CN=zelvra.test" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" \
  -addext "subjectAltName=$sans" \
  -out untrusted.pem 2>/dev/null

rm -f server.csr leaf.ext ca.srl
chmod 600 ./*.key
