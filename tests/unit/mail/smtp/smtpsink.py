#!/usr/bin/python3
"""A small SMTP sink for the SMTP client's tests, on 127.0.0.1 only.

Prints its port on the first line of standard output, then serves one
connection after another and appends what it heard to --log:
"C: <command>" per command line and "D: <line>" per data line.

Options:
  --ehlo CODE          reply to EHLO with this code (default 250)
  --keywords K,K,...   EHLO keywords to announce (default SIZE,8BITMIME,DSN,ETRN)
  --rcpt ADDR=CODE     reply to RCPT of ADDR with CODE (repeatable)
  --mail CODE          reply to MAIL with CODE (default 250)
  --data CODE          reply to DATA with CODE (default 354)
  --tls CERT,KEY       offer STARTTLS with this certificate and key
  --inject TEXT        after "220 Go ahead" send TEXT in the clear at once
  --bind ADDR          loopback address to listen on (default 127.0.0.1)
"""
import argparse
import socket
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--ehlo", default="250")
    ap.add_argument("--keywords", default="SIZE,8BITMIME,DSN,ETRN")
    ap.add_argument("--rcpt", action="append", default=[])
    ap.add_argument("--mail", default="250")
    ap.add_argument("--data", default="354")
    ap.add_argument("--tls", default="")
    ap.add_argument("--inject", default="")
    ap.add_argument("--bind", default="127.0.0.1")
    a = ap.parse_args()
    rcptcodes = dict(x.rsplit("=", 1) for x in a.rcpt)
    keywords = [k for k in a.keywords.split(",") if k]
    if a.tls:
        keywords.append("STARTTLS")

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.bind, 0))
    srv.listen(5)
    print(srv.getsockname()[1], flush=True)
    log = open(a.log, "a", buffering=1)

    while True:
        conn, _ = srv.accept()
        conn.settimeout(20)
        f = conn.makefile("rb")
        out = conn

        def send(text):
            out.sendall(text.encode())

        try:
            send("220 sink ready\r\n")
            indata = False
            while True:
                line = f.readline()
                if not line:
                    break
                text = line.decode("latin-1").rstrip("\r\n")
                if indata:
                    if text == ".":
                        indata = False
                        send("250 queued\r\n")
                    else:
                        log.write("D: " + text + "\n")
                    continue
                log.write("C: " + text + "\n")
                verb = text[:4].upper()
                if verb == "EHLO":
                    if a.ehlo != "250":
                        send(a.ehlo + " no\r\n")
                        continue
                    lines = ["sink hello"] + keywords
                    for i, k in enumerate(lines):
                        send("250" + ("-" if i < len(lines) - 1 else " ") + k + "\r\n")
                elif verb == "HELO":
                    send("250 sink hello\r\n")
                elif verb == "STAR" and a.tls:
                    send("220 Go ahead\r\n" + a.inject)
                    cert, key = a.tls.split(",")
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    ctx.load_cert_chain(cert, key)
                    out = ctx.wrap_socket(conn, server_side=True)
                    f = out.makefile("rb")
                    log.write("TLS: " + out.version() + "\n")
                elif verb == "MAIL":
                    send(a.mail + " sender\r\n")
                elif verb == "RCPT":
                    addr = text[text.find("<") + 1:text.find(">")]
                    send(rcptcodes.get(addr, "250") + " recipient\r\n")
                elif verb == "DATA":
                    send(a.data + " go on\r\n")
                    indata = a.data == "354"
                elif verb == "ETRN":
                    send("250 queue started\r\n")
                elif verb == "QUIT":
                    send("221 bye\r\n")
                    break
                else:
                    send("500 what\r\n")
        except (OSError, ssl.SSLError) as e:
            log.write("ERR: " + str(e) + "\n")
        finally:
            try:
                out.close()
            except OSError:
                pass
            log.write("END\n")


if __name__ == "__main__":
    sys.exit(main())
