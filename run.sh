#!/usr/bin/env bash
# Installs what the build needs, builds a release build in build-release,
# makes an installation tree from serverroot/ in build-release/root when there
# is none yet, and runs wdmailtray there in the foreground. Ctrl-C stops it.
# Sourced (". run.sh"), it only defines treeports and treefree.

# The value of the last "KEY value" line of a configuration file ("1" for a
# switch line without a value), else the default.
treesetting() {  # file, key, default
  local value
  value=$(awk -v k="$2" -v bare="${4:-}" 'toupper($1) == k { v = NF > 1 ? $2 : bare } END { print v }' \
          "$1" 2>/dev/null)
  printf '%s' "${value:-$3}"
}

# The addresses and ports the tree in $1 listens on, as the program reads
# them from data/*.txt (the program's defaults for lines that are missing),
# and the administration pages' URL.
treeports() {  # root
  local data=$1/data line name file key default switch off bind port address admin http scheme
  for line in "SMTP wdmail.txt SMTP_PORT 25 NOSMTP 0" "POP3 wdmail.txt POP3_PORT 110 NOPOP 0" \
              "IMAP wdmail.txt IMAP_PORT 143 NOIMAP 0" "QMTP wdmail.txt QMTP_PORT 209 NOQMTP 1" \
              "HTTP wdweb.txt HTTP_PORT 80 NOHTTP 0" "administration wdweb.txt ADMIN_PORT - - 0" \
              "FTP wdftp.txt FTP_PORT 21 NOFTP 0" "TFTP wdftp.txt TFTP_PORT 69 NOTFTP 0" \
              "NNTP wdnews.txt NNTP_PORT 119 NONEWS 0"; do
    read -r name file key default switch off <<< "$line"
    [ "$switch" = - ] || [ "$(treesetting "$data/$file" "$switch" "$off" 1)" = 0 ] || continue
    port=$(treesetting "$data/$file" "$key" "$default")
    [ "$port" != - ] || continue
    bind=$(treesetting "$data/$file" BIND 0.0.0.0)
    printf '%-15s %s:%s\n' "$name" "$bind" "$port"
  done
  http=$(treesetting "$data/wdweb.txt" HTTP_PORT 80)
  admin=$(treesetting "$data/wdweb.txt" ADMIN_PORT "$http")
  address=$(treesetting "$data/wdweb.txt" BIND 127.0.0.1)
  [ "$address" != 0.0.0.0 ] || address=127.0.0.1
  # A web port equal to HTTPS_PORT speaks TLS from the first byte.
  scheme=http
  [ "$(treesetting "$data/wdweb.txt" HTTPS_PORT 443)" != "$admin" ] || scheme=https
  echo "Administration: $scheme://$address:$admin/wardpanel/wardpanel.cgi"
}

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

echo "Wendrake runs in $root; Ctrl-C stops it. It listens on (from $root/data/*.txt):"
treeports "$root"
exec "$build/wdmailtray" --root "$root"
