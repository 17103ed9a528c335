#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

# It installs packages, and some tests bind privileged ports, change users
# and run the reference servers: as any other user they could only skip.
if [ "$(id -u)" -ne 0 ]; then
  echo "test.sh: run it as root (it installs packages with apt-get, and some tests need root);" \
       "best on a throw-away machine or container" >&2
  exit 1
fi

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libssl-dev openssl
          libpam0g-dev libldap-dev python3 curl swaks dnsmasq-base faketime postfix inn2
          fetchmail chromium dovecot-imapd dovecot-pop3d strace
          lftp ncftp wget tftp-hpa python3-websocket libmail-imapclient-perl
          libnet-ssleay-perl isync slapd ldap-utils neomutt offlineimap3)
# inn2's own set-up stops half-way on a host without a domain name: finish it.
if ! bash .ci/install-packages "${packages[@]}"; then
  bash .ci/configure-inn2
  bash .ci/install-packages "${packages[@]}"
fi

# Each test tool must do what the tests ask of it (a module a package only
# recommends is not installed here); stop with the package to install.
need() {  # package, shell check
  if ! bash -c "$2" >/dev/null 2>&1; then
    echo "test.sh: '$2' fails: install the Debian package $1" >&2
    exit 1
  fi
}
need libnet-ssleay-perl "swaks --support 2>&1 | grep -q '=== TLS supported'"
need swaks "swaks --support 2>&1 | grep -q '=== Basic AUTH supported'"
need curl "curl -V | grep -q '^Protocols:.* http .*https'"
need openssl "openssl version"
need python3 "python3 -c 'import smtplib, ssl, poplib, imaplib, ftplib, http.client'"
need dnsmasq-base "test -x /usr/sbin/dnsmasq"
need postfix "test -x /usr/sbin/smtp-sink"
need faketime "faketime -f +1d true"
need isync "mbsync --version"
need neomutt "neomutt -v | grep -q '+smtp'"
need offlineimap3 "offlineimap --version"
need slapd "test -x /usr/sbin/slapd && test -e /usr/lib/ldap/back_mdb.so"
need strace "strace -f -e trace=write true"

build=${WD_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWD_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests use the system python3, which has the standard protocol client modules.
export PATH=/usr/bin:$PATH
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
