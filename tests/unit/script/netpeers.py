#!/usr/bin/python3
"""Loopback peers for the script engine's connection actions.

  netpeers.py echo      TCP server: sends back each line it receives
  netpeers.py udpecho   UDP server: sends back each datagram
  netpeers.py http|https|proxy ...
                        the HTTP client's fixture servers (tests/unit/core/fixtures/http)

The servers print their port on the first line and run until killed.
"""
import os
import socket
import sys
import threading


def echo():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)

    def serve(conn):
        with conn:
            f = conn.makefile("rb")
            for line in f:
                conn.sendall(line)

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def udpecho():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(data, peer)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode in ("echo", "udpecho"):
        {"echo": echo, "udpecho": udpecho}[mode]()
        sys.exit(0)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "fixtures", "http"))
    sys.dont_write_bytecode = True  # nothing is written into the source tree
    import server
    server.main()
