#!/usr/bin/env bash
# Starts the website checks' peers inside a namespace of tests/e2e/zc-netns-run (run with
# --no-server), then runs COMMAND. Every site listens on port 443 of a loopback address of its
# own; their names go into the namespace's own hosts file ($ZC_TEST_DIR/etc/hosts), and name
# lookups use that file alone, so an unknown name is "not found" at once.
#
#   site_peers.sh COMMAND [ARGS...]
#
# Peers: nginx (normal answers, redirect, HEAD refused, 404, 500, wrong name, expired and
# untrusted certificates, a chain that stops at an intermediate), site_peer.py (odd Server
# headers, headers without end, a close after HEAD, a TCP listener that never speaks TLS).
# Certificates: leaves signed by the harness's test CA (trusted through SSL_CERT_FILE), an
# expired one made with `openssl ca`, leaves that expire in 2200, 2300 and 9999, a chain from a
# CA nobody trusts, and a leaf and intermediate whose root is never sent. mapped.sites.test has
# only an IPv4-mapped IPv6 address (::ffff:127.0.0.11), which the resolver also gives as its A
# record. Exported: ZC_SITES_CA_SHA256 (the test CA's SHA-256, upper-case hex).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${ZC_TEST_DIR:?run inside tests/e2e/zc-netns-run}"
dir=$ZC_TEST_DIR/sites
ca=$ZC_TEST_DIR/certs
mkdir -p "$dir/newcerts" "$dir/nginx"

# ---- addresses and names
ip -6 addr add fd00::11/128 dev lo nodad
cat >> "$ZC_TEST_DIR/etc/hosts" <<'HOSTS'
127.0.0.11	good.sites.test
127.0.0.11	dual.sites.test
fd00::11	dual.sites.test
127.0.0.12	redirect.sites.test
127.0.0.13	head405.sites.test
127.0.0.14	notfound.sites.test
127.0.0.15	broken.sites.test
127.0.0.16	mismatch.sites.test
127.0.0.17	expired.sites.test
127.0.0.18	untrusted.sites.test
127.0.0.19	incomplete.sites.test
127.0.0.2	refused.sites.test
127.0.0.3	refused.sites.test
127.0.0.11	refused.sites.test
127.0.0.21	stall.sites.test
127.0.0.22	longserver.sites.test
127.0.0.23	blankserver.sites.test
127.0.0.24	endless.sites.test
127.0.0.25	closing.sites.test
127.0.0.26	y2200.sites.test
127.0.0.27	y2300.sites.test
127.0.0.28	y9999.sites.test
::ffff:127.0.0.11	mapped.sites.test
HOSTS
printf 'hosts: files\n' > "$ZC_TEST_DIR/etc/nsswitch.conf"

# ---- certificates
cd "$dir"
leaf_ext() {  # NAMES...
  local sans="" n
  for n in "$@"; do sans="${sans:+$sans,}DNS:$n"; done
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$sans"
}
leaf() {  # NAME CA_PEM CA_KEY SUBJECT_CN SANS...
  local name=$1 capem=$2 cakey=$3 cn=$4; shift 4
  openssl ecparam -name prime256v1 -genkey -noout -out "$name.key" 2>/dev/null
  openssl req -new -key "$name.key" -subj "/O=ZelvraCheck sites/CN=$cn" -out "$name.csr" 2>/dev/null
  leaf_ext "$@" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$capem" -CAkey "$cakey" -CAcreateserial -sha256 -days 2 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}
leaf good "$ca/ca.pem" "$ca/ca.key" "*.sites.test" "*.sites.test"
leaf other "$ca/ca.pem" "$ca/ca.key" "elsewhere.test" "elsewhere.test"

# Expired: openssl ca can set dates in the past.
openssl ecparam -name prime256v1 -genkey -noout -out expired.key 2>/dev/null
openssl req -new -key expired.key -subj "/O=ZelvraCheck sites/CN=expired.sites.test" -out expired.csr 2>/dev/null
: > index.txt
echo 1000 > serial
cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/newcerts
certificate = $ca/ca.pem
private_key = $ca/ca.key
default_md = sha256
policy = any
unique_subject = no
[ any ]
organizationName = optional
commonName = supplied
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:expired.sites.test
CNF
openssl ca -batch -config ca.cnf -extensions leaf -notext -startdate 20200101000000Z -enddate 20200201000000Z \
  -in expired.csr -out expired.pem 2>/dev/null

# Not-after dates beyond 2262 (the end of a 64-bit nanosecond clock), up to RFC 5280's
# "no expiry" 99991231235959Z, with 2200 as the control.
printf '[ far ]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\nsubjectAltName = DNS:*.sites.test\n' >> ca.cnf
for end in 22000101000000Z 23000101000000Z 99991231235959Z; do
  name=y${end:0:4}
  openssl ecparam -name prime256v1 -genkey -noout -out "$name.key" 2>/dev/null
  openssl req -new -key "$name.key" -subj "/O=ZelvraCheck sites/CN=$name.sites.test" -out "$name.csr" 2>/dev/null
  openssl ca -batch -config ca.cnf -extensions far -notext -enddate "$end" -in "$name.csr" -out "$name.pem" 2>/dev/null
done

# Untrusted: a CA nobody trusts, sent along with its leaf.
openssl ecparam -name prime256v1 -genkey -noout -out rogue-ca.key 2>/dev/null
openssl req -x509 -new -key rogue-ca.key -sha256 -days 2 -subj "/O=Nobody/CN=Rogue Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out rogue-ca.pem 2>/dev/null
leaf rogue rogue-ca.pem rogue-ca.key "untrusted.sites.test" "untrusted.sites.test"
cat rogue.pem rogue-ca.pem > rogue-chain.pem

# Incomplete: leaf and intermediate sent, the root that signed the intermediate neither sent
# nor known, so the chain ends in a certificate that is not self-issued.
openssl ecparam -name prime256v1 -genkey -noout -out hidden-ca.key 2>/dev/null
openssl req -x509 -new -key hidden-ca.key -sha256 -days 2 -subj "/O=Nobody/CN=Hidden Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out hidden-ca.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out intermediate.key 2>/dev/null
openssl req -new -key intermediate.key -subj "/O=Nobody/CN=Hidden Test Intermediate" -out intermediate.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > intermediate.ext
openssl x509 -req -in intermediate.csr -CA hidden-ca.pem -CAkey hidden-ca.key -CAcreateserial -sha256 -days 2 \
  -extfile intermediate.ext -out intermediate.pem 2>/dev/null
leaf incomplete intermediate.pem intermediate.key "incomplete.sites.test" "incomplete.sites.test"
cat incomplete.pem intermediate.pem > incomplete-chain.pem

ZC_SITES_CA_SHA256=$(openssl x509 -in "$ca/ca.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g')
export ZC_SITES_CA_SHA256

# ---- nginx
site() {  # ADDRESS CERT KEY BODY
  cat <<SITE
  server {
    listen $1:443 ssl;
    ssl_certificate $dir/$2;
    ssl_certificate_key $dir/$3;
    location / { $4 }
  }
SITE
}
{
  cat <<CONF
user root;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  default_type text/html;
CONF
  site 127.0.0.11 good.pem good.key 'return 200 "good\n";'
  site '[fd00::11]' good.pem good.key 'return 200 "good over IPv6\n";'
  site 127.0.0.12 good.pem good.key 'return 301 https://elsewhere.test/moved;'
  site 127.0.0.13 good.pem good.key 'if ($request_method = HEAD) { return 405; } return 200 "got\n";'
  site 127.0.0.14 good.pem good.key 'return 404;'
  site 127.0.0.15 good.pem good.key 'return 500;'
  site 127.0.0.16 other.pem other.key 'return 200 "elsewhere\n";'
  site 127.0.0.17 expired.pem expired.key 'return 200 "old\n";'
  site 127.0.0.18 rogue-chain.pem rogue.key 'return 200 "rogue\n";'
  site 127.0.0.19 incomplete-chain.pem incomplete.key 'return 200 "incomplete\n";'
  site 127.0.0.26 y2200.pem y2200.key 'return 200 "2200\n";'
  site 127.0.0.27 y2300.pem y2300.key 'return 200 "2300\n";'
  site 127.0.0.28 y9999.pem y9999.key 'return 200 "9999\n";'
  echo "}"
} > nginx/nginx.conf
nginx -c "$dir/nginx/nginx.conf" -g 'daemon on;'

# ---- the scripted peers
peer() {  # ADDRESS MODE
  python3 "$here/site_peer.py" --cert "$dir/good.pem" --key "$dir/good.key" --listen "$1:443" --mode "$2" \
    --ready "$dir/ready.$2" </dev/null >>"$dir/peers.out" 2>&1 &
}
peer 127.0.0.21 silent
peer 127.0.0.22 long-server
peer 127.0.0.23 blank-server
peer 127.0.0.24 endless
peer 127.0.0.25 close-after-head
for mode in silent long-server blank-server endless close-after-head; do
  for _ in $(seq 200); do [ -e "$dir/ready.$mode" ] && break; sleep 0.05; done
  [ -e "$dir/ready.$mode" ] || { echo "site_peers.sh: peer $mode did not start" >&2; cat "$dir/peers.out" >&2; exit 125; }
done
for _ in $(seq 200); do [ -s "$dir/nginx/nginx.pid" ] && break; sleep 0.05; done

cd "$ZC_TEST_DIR"
set +e
"$@"
rc=$?
set -e
# The namespace takes nginx and the peers with it; stop nginx cleanly first.
[ -s "$dir/nginx/nginx.pid" ] && kill -QUIT "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null || true
exit "$rc"
