#!/usr/bin/python3
"""A receiving MTA for the queue runner tests, on a loopback address only.

Prints its port on the first line of standard output, then serves
connections (several at once) until standard input closes. Every finished
transaction is appended to --log as one block:
  "MAIL <sender>", "RCPT <address> <code>" per recipient, "DATA",
  the message lines as received, "DOT <code>" and a line "=====".

Options:
  --bind ADDR         address to listen on (default 127.0.0.1)
  --port N            port (default 0: a free one)
  --keywords K,K      EHLO keywords (default SIZE,8BITMIME)
  --rcpt ADDR=CODE    reply to RCPT of ADDR with CODE (repeatable)
  --dot CODE          reply to the final dot (default 250)
"""
import argparse
import socket
import sys
import threading

lock = threading.Lock()


def serve(conn, a, rcptcodes, keywords, log):
    conn.settimeout(20)
    f = conn.makefile("rb")

    def send(text):
        conn.sendall(text.encode())

    block = []
    try:
        send("220 sink ready\r\n")
        while True:
            line = f.readline()
            if not line:
                break
            text = line.decode("latin-1").rstrip("\r\n")
            verb = text[:4].upper()
            if verb == "EHLO":
                lines = ["sink hello"] + keywords
                for i, k in enumerate(lines):
                    send("250" + ("-" if i < len(lines) - 1 else " ") + k + "\r\n")
            elif verb == "HELO":
                send("250 sink hello\r\n")
            elif verb == "MAIL":
                block = ["MAIL " + text[text.find("<"):text.find(">") + 1]]
                send("250 sender ok\r\n")
            elif verb == "RCPT":
                addr = text[text.find("<") + 1:text.find(">")]
                code = rcptcodes.get(addr, "250")
                block.append("RCPT " + addr + " " + code)
                send(code + " recipient\r\n")
            elif verb == "DATA":
                send("354 go on\r\n")
                block.append("DATA")
                while True:
                    d = f.readline()
                    if not d:
                        return
                    d = d.decode("latin-1").rstrip("\r\n")
                    if d == ".":
                        break
                    block.append(d)
                block.append("DOT " + a.dot)
                block.append("=====")
                with lock:
                    log.write("\n".join(block) + "\n")
                block = []
                send(a.dot + " done\r\n")
            elif verb == "RSET":
                block = []
                send("250 reset\r\n")
            elif verb == "QUIT":
                send("221 bye\r\n")
                break
            else:
                send("500 what\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--keywords", default="SIZE,8BITMIME")
    ap.add_argument("--rcpt", action="append", default=[])
    ap.add_argument("--dot", default="250")
    a = ap.parse_args()
    rcptcodes = dict(x.rsplit("=", 1) for x in a.rcpt)
    keywords = [k for k in a.keywords.split(",") if k]

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.bind, a.port))
    srv.listen(20)
    print(srv.getsockname()[1], flush=True)
    log = open(a.log, "a", buffering=1)

    def accept():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, a, rcptcodes, keywords, log), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
