#!/bin/sh
# Builds the libFuzzer targets of the wire parsers (DNS replies, HTTP response
# heads, URL splitting, base64, byte ranges, fetched mail messages, web request heads,
# TFTP netascii) with clang and the address and undefined
# behaviour sanitizers, then runs each for FUZZ_SECONDS (default 60).
# Not part of the CMake build or of ctest. The targets of the session command
# readers (*command_fuzz.cpp) need the whole program's libraries: the CMake
# build makes them with a stand-in for libFuzzer's main (fuzzdriver.cpp) and
# ctest runs them for a bounded time.
#
#   tests/fuzz/run.sh [target...]     FUZZ_OUT=dir (default build-fuzz)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${CXX:-clang++}
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root"

mkdir -p "$out"

sources() {
    case $1 in
    spliturl_fuzz) echo core/spliturl.cpp core/refstring.cpp ;;
    base64_fuzz) echo core/base64.cpp ;;
    netascii_fuzz) echo webnews/tftp/netascii.cpp ;;
    byteranges_fuzz) echo webnews/http/byteranges.cpp core/wirenumber.cpp ;;
    requesthead_fuzz) echo webnews/http/headscan.cpp ;;
    messageparser_fuzz) echo script/messageparser.cpp core/base64.cpp core/refstring.cpp ;;
    dnsreply_fuzz)
        echo core/dnsresolver.cpp core/netsocket.cpp core/refstring.cpp platform/neterrno.cpp platform/resolvconf.cpp ;;
    httpresponse_fuzz)
        echo core/httpclient.cpp core/netsocket.cpp core/tlsconnection.cpp core/spliturl.cpp core/base64.cpp \
            core/refstring.cpp core/lists.cpp core/locks.cpp core/servicelog.cpp platform/neterrno.cpp \
            platform/durablefile.cpp platform/nativepath.cpp ;;
    esac
}

# A few valid inputs to start from.
seed() {
    dir=$out/corpus-$1
    mkdir -p "$dir"
    case $1 in
    spliturl_fuzz)
        printf 'ftp://h:2121/a/b?x=1#top' >"$dir/seed1"
        printf 'mailto:someone' >"$dir/seed2"
        printf 'http://:21/' >"$dir/seed3" ;;
    base64_fuzz)
        printf 'HYWJj\r\nYQ==' >"$dir/seed1" ;;
    netascii_fuzz)
        printf '\003a\r\nb\r\000c\rd\n\r' >"$dir/seed1" ;;
    messageparser_fuzz)
        cp "$root/tests/unit/script/fixtures/nested.eml" "$dir/seed1.tmp"
        { printf '\002'; cat "$dir/seed1.tmp"; } >"$dir/seed1" && rm -f "$dir/seed1.tmp"
        printf '\012Subject: =?x?Q?a=E9_b?= =?y?B?aGk=?=\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak =3D\nbegin 644 f\n#86)C\n`\nend\n' \
            >"$dir/seed2" ;;
    dnsreply_fuzz)
        # Structured: flags 0x8180, one MX answer (pointer owner, preference 10,
        # exchange "mx" then a pointer to the question name).
        printf '\000\201\200\000\001\300\014\000\017\000\001\000\000\016\020\000\007\000\012\002mx\300\014' >"$dir/seed1"
        # The same with an A answer.
        printf '\000\201\200\000\001\300\014\000\001\000\001\000\000\016\020\000\004\177\000\000\001' >"$dir/seed2" ;;
    requesthead_fuzz)
        printf '\377\r\nGET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.0\n\n' >"$dir/seed1"
        printf '\001POST / HTTP/1.1\nExpect: 100-continue\nContent-Length: 9\n\n' >"$dir/seed2" ;;
    httpresponse_fuzz)
        printf '\000HTTP/1.0 200 OK\r\nContent-Length: 3\r\nSet-Cookie: a=1; path=/p; domain=fuzz.invalid\r\n\r\nabc' \
            >"$dir/seed1"
        printf '\002HTTP/1.0 302 Found\r\nLocation: ../next\r\n\r\n' >"$dir/seed2"
        printf '\003HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.0 401 No\r\n\r\n' >"$dir/seed3" ;;
    esac
}

targets=${*:-"spliturl_fuzz base64_fuzz dnsreply_fuzz httpresponse_fuzz byteranges_fuzz messageparser_fuzz requesthead_fuzz netascii_fuzz"}
for t in $targets; do
    libs=
    [ "$t" = httpresponse_fuzz ] && libs="-lssl -lcrypto"
    echo "== building $t"
    # shellcheck disable=SC2046
    (cd "$root" && $cxx $flags -o "$out/$t" "tests/fuzz/$t.cpp" $(sources "$t") -lpthread $libs)
done
for t in $targets; do
    seed "$t"
    echo "== running $t for $seconds s"
    (cd "$out" && "./$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        "corpus-$t")
done
