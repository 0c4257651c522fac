#!/bin/sh
# Writes the loopback test certificates into $1: a test CA, a server
# certificate for 127.0.0.1, localhost and a host whose first label is longer
# than a resolver takes (64 letters, ".loopback.test"; only a pinned
# transfer reaches it), one for another host name, and
# one for 127.0.0.1 from a second CA that no test trusts.
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
days=3650
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days $days -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$2" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days $days \
        -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
ca test_ca "Qmd Loopback Test CA"
ca other_ca "Qmd Untrusted Test CA"
long_label=$(printf 'a%.0s' $(seq 64))
leaf server "IP:127.0.0.1,DNS:localhost,DNS:$long_label.loopback.test" test_ca
leaf wrong_host "DNS:elsewhere.invalid" test_ca
leaf other_ca_server "IP:127.0.0.1,DNS:localhost" other_ca
