#!/usr/bin/env bash
# Installs what the build needs, builds a release build in build-release,
# makes an installation tree from serverroot/ in build-release/root when there
# is none yet, and runs wdmailtray there in the foreground. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ pkg-config libssl-dev openssl libpam0g-dev libldap-dev)
bash .ci/install-packages "${packages[@]}"

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

root="$build/root"
if [ ! -d "$root" ]; then
  mkdir -p "$root"
  cp -R serverroot/. "$root/"
  # The accounts, keys and settings are for this user only.
  chmod 700 "$root/data"
  chmod 600 "$root/data/accounts"
fi
# A key and self-signed certificate of this installation for TLS, made once.
if [ ! -f "$root/data/server.key" ]; then
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
     -keyout "$root/data/server.key" -out "$root/data/server.crt" 2>/dev/null)
fi

echo "Wendrake runs in $root (SMTP on 127.0.0.1:2525); Ctrl-C stops it."
exec "$build/wdmailtray" --root "$root"
