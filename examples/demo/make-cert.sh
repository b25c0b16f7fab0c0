#!/bin/sh
# Makes a self-signed RSA-2048 certificate for localhost in the current directory: cert.pem and
# key.pem. The key is created owner-only (0600); the server warns about a key others can read.
set -eu
days="${1:-30}"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout key.pem -out cert.pem 2>/dev/null
chmod 600 key.pem
chmod 644 cert.pem
echo "cert.pem and key.pem written (key owner-only)"
