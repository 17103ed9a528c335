#!/usr/bin/python3
"""Small servers for the mail client library's tests, on 127.0.0.1 only.

Prints its port on the first line of standard output, then serves one
connection after another and appends what it heard to --log ("C: " per
command line, "D: " per data line, "END" per connection).

  clientpeers.py smtp --log F [--helo-only] [--auth KEYWORD-LINE]
      an SMTP sink; EHLO refused with --helo-only; --auth adds an EHLO line
      such as "AUTH=LOGIN" or "AUTH LOGIN PLAIN" and accepts AUTH LOGIN.
  clientpeers.py nntp --log F
      an NNTP server whose first POST is answered 480 until AUTHINFO.
  clientpeers.py pop3cut --log F
      a POP3 server with one message whose RETR is cut before its end.
  clientpeers.py pop3 --log F
      a POP3 server with one message that takes only the password "p".
"""
import argparse
import base64
import socket
import sys


def serve(a, handler):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(5)
    print(srv.getsockname()[1], flush=True)
    log = open(a.log, "a", buffering=1)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(20)
        f = conn.makefile("rb")

        def send(text):
            conn.sendall(text.encode("latin-1"))

        try:
            handler(a, f, send, log)
        except OSError as e:
            log.write("ERR: " + str(e) + "\n")
        finally:
            # The file object keeps the socket open: end the connection itself.
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            log.write("END\n")


def lines(f):
    while True:
        line = f.readline()
        if not line:
            return
        yield line.decode("latin-1").rstrip("\r\n")


def smtp(a, f, send, log):
    send("220 sink ready\r\n")
    indata = False
    auth = 0
    for text in lines(f):
        if indata:
            if text == ".":
                indata = False
                send("250 queued\r\n")
            else:
                log.write("D: " + text + "\n")
            continue
        if auth == 1:
            log.write("U: " + base64.b64decode(text).decode("latin-1") + "\n")
            auth = 2
            send("334 UGFzc3dvcmQ6\r\n")
            continue
        if auth == 2:
            log.write("P: " + base64.b64decode(text).decode("latin-1") + "\n")
            auth = 0
            send("235 ok\r\n")
            continue
        log.write("C: " + text + "\n")
        verb = text[:4].upper()
        if verb == "EHLO":
            if a.helo_only:
                send("502 no\r\n")
                continue
            keys = ["sink hello", "8BITMIME", "DSN"] + ([a.auth] if a.auth else [])
            for i, k in enumerate(keys):
                send("250" + ("-" if i < len(keys) - 1 else " ") + k + "\r\n")
        elif verb == "HELO":
            send("250 sink hello\r\n")
        elif verb == "AUTH" and a.auth:
            log.write("U: " + base64.b64decode(text.split()[2]).decode("latin-1") + "\n")
            auth = 2
            send("334 UGFzc3dvcmQ6\r\n")
        elif verb in ("MAIL", "RCPT", "RSET"):
            send("250 ok\r\n")
        elif verb == "DATA":
            send("354 go on\r\n")
            indata = True
        elif verb == "QUIT":
            send("221 bye\r\n")
            return
        else:
            send("500 what\r\n")


def nntp(a, f, send, log):
    send("200 news ready\r\n")
    authed = False
    user = False
    indata = False
    for text in lines(f):
        if indata:
            if text == ".":
                indata = False
                send("240 posted\r\n")
            else:
                log.write("D: " + text + "\n")
            continue
        log.write("C: " + text + "\n")
        verb = text.split(" ")[0].upper()
        if verb == "POST":
            if not authed:
                send("480 authentication required\r\n")
            else:
                send("340 send it\r\n")
                indata = True
        elif text.upper().startswith("AUTHINFO USER"):
            user = True
            send("381 more\r\n")
        elif text.upper().startswith("AUTHINFO PASS") and user:
            authed = True
            send("281 ok\r\n")
        elif verb == "QUIT":
            send("205 bye\r\n")
            return
        else:
            send("500 what\r\n")


def pop3cut(a, f, send, log):
    send("+OK ready\r\n")
    for text in lines(f):
        log.write("C: " + text + "\n")
        verb = text.split(" ")[0].upper()
        if verb == "CAPA":
            send("+OK\r\nUSER\r\n.\r\n")
        elif verb in ("USER", "PASS"):
            send("+OK\r\n")
        elif verb == "STAT":
            send("+OK 1 200\r\n")
        elif verb == "LIST":
            send("+OK\r\n1 200\r\n.\r\n")
        elif verb == "RETR":
            send("+OK\r\nFrom: a@b\r\nTo: c@d\r\nSubject: cut\r\n\r\nfirst line\r\n")
            return
        elif verb == "QUIT":
            send("+OK bye\r\n")
            return
        else:
            send("-ERR what\r\n")


def pop3(a, f, send, log):
    send("+OK ready\r\n")
    message = "From: a@b\r\nTo: c@d\r\nSubject: hello\r\n\r\nbody\r\n"
    for text in lines(f):
        log.write("C: " + text + "\n")
        verb = text.split(" ")[0].upper()
        if verb == "CAPA":
            send("+OK\r\nUSER\r\n.\r\n")
        elif verb == "USER":
            send("+OK\r\n")
        elif verb == "PASS":
            send("+OK\r\n" if text == "PASS p" else "-ERR refused\r\n")
        elif verb == "STAT":
            send("+OK 1 %d\r\n" % len(message))
        elif verb == "LIST":
            send("+OK\r\n1 %d\r\n.\r\n" % len(message))
        elif verb == "RETR":
            send("+OK\r\n" + message + ".\r\n")
        elif verb == "QUIT":
            send("+OK bye\r\n")
            return
        else:
            send("-ERR what\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["smtp", "nntp", "pop3cut", "pop3"])
    ap.add_argument("--log", required=True)
    ap.add_argument("--helo-only", action="store_true")
    ap.add_argument("--auth", default="")
    a = ap.parse_args()
    serve(a, {"smtp": smtp, "nntp": nntp, "pop3cut": pop3cut, "pop3": pop3}[a.kind])


if __name__ == "__main__":
    sys.exit(main())
