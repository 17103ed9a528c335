#!/usr/bin/env python3
"""Web connections in bulk and from hostile clients: a real wdmailtray on the
bundled tree's limits, beside Debian's nginx with --reference nginx.

Each round, the servers taking turns: the time to open N connections (from
ten loopback addresses) and to have a small GET answered on every one of
them; 64 requests sent with the client's end already shut (16 from each of 4
addresses), how many of those connections the server still holds after one
second, and how long a clean client then waits; D dripping heads (5 from each
of D/5 addresses, a header line every second) and 20 clean requests from
127.0.0.1 among them: how many are answered and their median time, with the
server's thread count. Medians of the rounds. Traffic stays on loopback.

    WD_BINARY_DIR=build-release bench/http_hostile.py [--connections 5000] [--drips 1000] [--runs 3] [--reference nginx]
"""

import argparse
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402
import http_static  # noqa: E402
from test_web_hostile import connect_from  # noqa: E402


class Wendrake:
    name = 'wendrake'

    def __init__(self, args):
        # The bundled tree's limits, as shipped.
        self.server = wdharness.WdServer()
        with open(self.server.path('inetpub', 'small.bin'), 'wb') as f:
            f.write(os.urandom(1024))
        self.server.start()
        self.port = self.server.ports['http']
        self.pid = self.server.proc.pid

    def close(self):
        self.server.close()


def answered(s):
    """True when a whole answer head came and its status is 200."""
    data = b''
    try:
        while b'\r\n\r\n' not in data:
            piece = s.recv(65536)
            if not piece:
                return False
            data += piece
    except OSError:
        return False
    return data.split(b' ', 2)[1:2] == [b'200']


def clean_request(port):
    """Milliseconds for one GET from 127.0.0.1, or None when it failed."""
    began = time.monotonic()
    s = connect_from('127.0.0.1', port)
    if s is None:
        return None
    with s:
        s.sendall(b'GET /small.bin HTTP/1.0\r\n\r\n')
        if not answered(s):
            return None
    return (time.monotonic() - began) * 1000


def open_many(port, count):
    began = time.monotonic()
    opened = []
    try:
        for i in range(count):
            s = connect_from('127.0.3.%d' % (i % 10 + 1), port)
            if s is not None:
                opened.append(s)
        connected = time.monotonic() - began
        for s in opened:
            s.sendall(b'GET /small.bin HTTP/1.0\r\n\r\n')
        ok = sum(1 for s in opened if answered(s))
        return connected, time.monotonic() - began, ok
    finally:
        for s in opened:
            s.close()


def half_closed(port):
    held = []
    for a in range(4):
        for _ in range(16):
            s = connect_from('127.0.4.%d' % (a + 1), port)
            if s is not None:
                s.sendall(b'GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n')
                s.shutdown(socket.SHUT_WR)
                held.append(s)
    clean = clean_request(port)
    time.sleep(1)
    left = 0
    for s in held:
        s.settimeout(0)
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
        except BlockingIOError:
            left += 1
        except OSError:
            pass
        s.close()
    return clean, left


def dripping(port, count, pid):
    drips = []
    try:
        for i in range(count):
            s = connect_from('127.0.5.%d' % (i // 5 + 1), port)
            if s is not None:
                try:
                    s.sendall(b'GET /small.bin HTTP/1.1\r\nHost: x\r\n')
                    drips.append(s)
                except OSError:
                    s.close()
        times = []
        threads = 0
        last = time.monotonic()
        for _ in range(20):
            if time.monotonic() - last >= 1:
                last = time.monotonic()
                for s in drips:
                    try:
                        s.sendall(b'X-Drip: 1\r\n')
                    except OSError:
                        pass
            t = clean_request(port)
            if t is not None:
                times.append(t)
            if pid:
                threads = max(threads, len(os.listdir('/proc/%d/task' % pid)))
            time.sleep(0.1)
        return len(times), (statistics.median(times) if times else float('nan')), threads
    finally:
        for s in drips:
            s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--connections', type=int, default=5000)
    parser.add_argument('--drips', type=int, default=1000)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--reference', choices=['nginx'])
    args = parser.parse_args()

    servers = []
    results = {}
    try:
        servers.append(Wendrake(args))
        if args.reference == 'nginx':
            ref = argparse.Namespace(connections=[args.connections + args.drips + 256])
            servers.append(http_static.Nginx(ref))
        for run in range(args.runs):
            for s in servers:  # the servers take turns
                r = results.setdefault(s.name, [])
                pid = getattr(s, 'pid', 0)
                connected, served, ok = open_many(s.port, args.connections)
                clean, left = half_closed(s.port)
                drip_ok, drip_ms, threads = dripping(s.port, args.drips, pid)
                r.append((connected, served, ok, clean, left, drip_ok, drip_ms, threads))
                print('%s run %d (load %.1f): %d connections open in %.2f s, %d of them answered by %.2f s; '
                      'half-closed: clean client %s ms, %d left after 1 s; dripping %d: %d of 20 clean answered, '
                      'median %.1f ms%s' % (s.name, run + 1, os.getloadavg()[0], args.connections, connected, ok,
                                           served, '%.1f' % clean if clean is not None else 'failed', left,
                                           args.drips, drip_ok, drip_ms,
                                           ', %d threads' % threads if pid else ''), flush=True)
    finally:
        for s in servers:
            s.close()
    print('medians of %d runs (nproc %d)' % (args.runs, benchrounds.usable_cores()))
    for name, rows in results.items():
        col = list(zip(*rows))
        print('  %-9s open %.2f s, all answered %.2f s (%d ok); half-closed clean %.1f ms, left %d; '
              'dripping: %d/20 answered, median %.1f ms%s' % (
                  name, statistics.median(col[0]), statistics.median(col[1]), statistics.median(col[2]),
                  statistics.median([c for c in col[3] if c is not None] or [float('nan')]),
                  statistics.median(col[4]), statistics.median(col[5]), statistics.median(col[6]),
                  ', threads %d' % statistics.median(col[7]) if name == 'wendrake' else ''))


if __name__ == '__main__':
    main()
