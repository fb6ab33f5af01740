#!/bin/sh
# Makes the development signing identities: one anchor and the leaf certificates it issues.
#   make-dev-certs.sh OUTDIR TEAMID
# The team identifier sits in each leaf's subject OU, as in the maker's real certificates. A second
# team ("OTHERTEAM1") is made for the tests that must see another developer refused.
set -eu
out=$1
team=$2
mkdir -p "$out"
cd "$out"
cfg=leaf.cnf
cat > "$cfg" <<CNF
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
CNF

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout anchor.key -out anchor.pem \
  -subj "/CN=Kelvo Development Root CA/O=Kelvo Development" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

leaf() { # name, common name, organisation, team
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$2/OU=$4/O=$3/C=US" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA anchor.pem -CAkey anchor.key -CAcreateserial -days 3650 \
    -extfile "$cfg" -extensions leaf -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}
leaf application "Developer ID Application: Kelvo Audio ($team)" "Kelvo Audio" "$team"
leaf installer "Developer ID Installer: Kelvo Audio ($team)" "Kelvo Audio" "$team"
leaf other-application "Developer ID Application: Other Maker (OTHERTEAM1)" "Other Maker" OTHERTEAM1
leaf other-installer "Developer ID Installer: Other Maker (OTHERTEAM1)" "Other Maker" OTHERTEAM1
chmod 600 ./*.key
touch stamp
