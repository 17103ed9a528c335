#!/usr/bin/env bash
# Installs what the build needs, builds a release build in build-release,
# makes an installation tree from serverroot/ in build-release/root when there
# is none yet, and runs wdmailtray there in the foreground. Ctrl-C stops it.
# Sourced (". run.sh"), it only defines treefree.

# Fails, saying so, when a program already runs in the tree in $1.
treefree() {  # root
  if [ -d "$1/data" ] && ! flock -n "$1/data/wdmailtray.lock" true 2>/dev/null; then
    echo "wdmailtray: Wendrake already runs in $(realpath "$1")" >&2
    return 1
  fi
}

# Sourced: the functions only.
if (return 0 2>/dev/null); then
  return 0
fi

set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ pkg-config libssl-dev openssl libpam0g-dev libldap-dev)
bash .ci/install-packages "${packages[@]}"

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

root="$build/root"
# One program per tree: said before the banner rather than after it.
treefree "$root" || exit 1
if [ ! -d "$root" ]; then
  mkdir -p "$root"
  cp -R serverroot/. "$root/"
  # The accounts, keys and settings are for this user only.
  chmod 700 "$root/data"
  chmod 600 "$root/data/accounts"
  # The administrator gets a password of its own, stored hashed.
  adminpw=$(openssl rand -base64 12 | tr -d '/+=')
  adminhash=$(printf '%s' "$adminpw" | md5sum | cut -d' ' -f1)
  sed -i "s/^root:{LOCKED}:/root:{MD5}$adminhash:/" "$root/data/accounts"
  echo "The administration pages' user is root with the password $adminpw"
  echo "(change it on the Accounts page)."
fi
# The administration and statistics programs, renewed on every run.
mkdir -p "$root/inetpub/wardpanel"
cp "$build/wardpanel" "$root/inetpub/wardpanel/wardpanel.cgi"
cp "$build/stats" "$root/inetpub/wardpanel/stats.cgi"
# The Security page runs the certificate tool as ../server/openssl.
ln -sf "$(command -v openssl)" "$root/server/openssl"
# A key and self-signed certificate of this installation for TLS, made once.
if [ ! -f "$root/data/server.key" ]; then
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
     -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
     -keyout "$root/data/server.key" -out "$root/data/server.crt" 2>/dev/null)
fi

# The program itself says where it listens once its listeners are up, and
# names any line of data/*.txt that it cannot take.
echo "Wendrake runs in $root; Ctrl-C stops it."
exec "$build/wdmailtray" --root "$root"
