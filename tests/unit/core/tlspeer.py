#!/usr/bin/env python3
"""The far end of a TLS test, with Python's ssl module.

client HOST PORT [--ca FILE] [--cert FILE --key FILE] [--starttls] [--send TEXT]... [--lines N]
    Connects; with --starttls first reads one plain line, sends "STARTTLS\\r\\n" and
    reads one more. Then the handshake: prints "HANDSHAKE OK <cipher>" or
    "HANDSHAKE FAILED <reason>". Sends each --send text (\\n escapes allowed),
    then prints every line it receives as "GOT <line>" until the peer closes
    (or, with --lines, until N lines came; then it closes the socket without
    a TLS close_notify). With --end, once the texts are sent it closes at
    once, with close_notify ("notify") or without it ("cut").
    --ca verifies the server against FILE (host name not checked); without it
    nothing is verified.

server --cert FILE --key FILE [--ca FILE]
    Listens on 127.0.0.1, prints "PORT <n>", accepts one connection and prints
    "SNI <name>" (or "SNI -") and "HANDSHAKE OK" or "HANDSHAKE FAILED <reason>";
    then answers every line with "echo: " and the line until the peer closes.
"""
import argparse
import socket
import ssl
import sys


def say(text):
    print(text, flush=True)


def client(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    else:
        ctx.verify_mode = ssl.CERT_NONE
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    raw = socket.create_connection((args.host, args.port), timeout=20)
    if args.starttls:
        reader = raw.makefile("rb")
        say("PLAIN " + reader.readline().decode().rstrip())
        raw.sendall(b"STARTTLS\r\n")
        say("PLAIN " + reader.readline().decode().rstrip())
    try:
        conn = ctx.wrap_socket(raw, server_hostname=args.host)
    except (ssl.SSLError, OSError) as e:
        say("HANDSHAKE FAILED %s" % e)
        return
    say("HANDSHAKE OK %s" % conn.cipher()[0])
    for text in args.send:
        conn.sendall(text.encode().decode("unicode_escape").encode("latin-1"))
    if args.end:
        # Ends at once: with close_notify ("notify") or by closing the
        # socket without it ("cut").
        if args.end == "notify":
            conn = conn.unwrap()
        conn.close()
        say("END")
        return
    reader = conn.makefile("rb")
    try:
        count = 0
        for line in reader:
            say("GOT " + line.decode(errors="replace").rstrip("\r\n"))
            count += 1
            if args.lines and count >= args.lines:
                reader.close()
                conn.detach().close() if hasattr(conn, "detach") else conn.close()
                break
    except (ssl.SSLError, OSError) as e:
        say("CLOSED %s" % e)
    say("END")


def server(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_OPTIONAL
    names = []
    ctx.sni_callback = lambda sock, name, c: names.append(name)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("PORT %d" % listener.getsockname()[1])
    raw, _ = listener.accept()
    raw.settimeout(20)
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        say("SNI %s" % (names[0] if names and names[0] else "-"))
        say("HANDSHAKE FAILED %s" % e)
        return
    say("SNI %s" % (names[0] if names and names[0] else "-"))
    say("HANDSHAKE OK")
    reader = conn.makefile("rb")
    try:
        for line in reader:
            conn.sendall(b"echo: " + line)
    except (ssl.SSLError, OSError):
        pass
    say("END")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["client", "server"])
    p.add_argument("host", nargs="?")
    p.add_argument("port", nargs="?", type=int)
    p.add_argument("--ca")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--lines", type=int, default=0)
    p.add_argument("--end", choices=["notify", "cut"])
    args = p.parse_args()
    client(args) if args.mode == "client" else server(args)


if __name__ == "__main__":
    sys.exit(main())
