#!/usr/bin/env python3
"""HTTPS connections that cost the server nothing but a place: a real
wdmailtray with HTTPS on its admin port.

Each round: S connections to the HTTPS port that send nothing (from fifty
loopback addresses) and D that finish their handshake and then drip their
head a header line a second; among them 20 clean HTTPS requests (each on a
new connection, handshake included) and 20 clean HTTP requests from
127.0.0.1: how many are answered and their median time, with the server's
most threads and its resident memory. Then keep-alive HTTPS GETs of a 1 KiB
file from C connections driven by P client processes for T seconds: requests
a second (the client is Python: a floor for the server's rate, not its
ceiling). Medians of the rounds. Traffic stays on loopback.

    WD_BINARY_DIR=build-release bench/https_hostile.py [--silent 1000] [--drips 200] [--runs 3]
"""

import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
from http_hostile import answered  # noqa: E402
from test_web_hostile import connect_from  # noqa: E402

SMALL = os.urandom(1024)


_context = None


def context():
    # Made once: loading the system's trust store would cost each request
    # more than the handshake.
    global _context
    if _context is None:
        _context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        _context.check_hostname = False
        _context.verify_mode = ssl.CERT_NONE
    return _context


def clean_request(port, tls):
    """Milliseconds for one GET on a new connection, or None when it failed."""
    began = time.monotonic()
    s = connect_from('127.0.0.1', port)
    if s is None:
        return None
    try:
        if tls:
            s = context().wrap_socket(s)
        s.sendall(b'GET /small.bin HTTP/1.0\r\n\r\n')
        if not answered(s):
            return None
    except OSError:
        return None
    finally:
        s.close()
    return (time.monotonic() - began) * 1000


def resident_mb(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0


def hostile(server, silent, drips):
    held = []
    try:
        for i in range(silent):
            s = connect_from('127.0.3.%d' % (i % 50 + 1), server.tlsport)
            if s is not None:
                held.append(s)
        dripping = []
        for i in range(drips):
            s = connect_from('127.0.5.%d' % (i % 50 + 1), server.tlsport)
            if s is None:
                continue
            try:
                t = context().wrap_socket(s)
                t.sendall(b'GET /small.bin HTTP/1.1\r\nHost: x\r\n')
                dripping.append(t)
            except OSError:
                s.close()
        held.extend(dripping)
        tls_times, plain_times = [], []
        threads = 0
        memory = 0
        last = time.monotonic()
        for _ in range(20):
            if time.monotonic() - last >= 1:
                last = time.monotonic()
                for t in dripping:
                    try:
                        t.sendall(b'X-Drip: 1\r\n')
                    except OSError:
                        pass
            for port, tls, times in ((server.tlsport, True, tls_times), (server.port, False, plain_times)):
                ms = clean_request(port, tls)
                if ms is not None:
                    times.append(ms)
            threads = max(threads, len(os.listdir('/proc/%d/task' % server.pid)))
            memory = max(memory, resident_mb(server.pid))
            time.sleep(0.1)
        med = lambda v: statistics.median(v) if v else float('nan')  # noqa: E731
        return len(held), len(tls_times), med(tls_times), len(plain_times), med(plain_times), threads, memory
    finally:
        for s in held:
            s.close()


def keepalive_client(port, connections, seconds, result):
    """One client process: `connections` keep-alive TLS connections, each
    sending its next GET as soon as its answer is whole."""
    try:
        keepalive_loop(port, connections, seconds, result)
    except Exception as e:  # noqa: BLE001 - reported, and the rate is void
        print('client failed: %r' % e, flush=True)
        result.put(float('nan'))


def keepalive_loop(port, connections, seconds, result):
    sel = selectors.DefaultSelector()
    request = b'GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n'
    conns = []
    for _ in range(connections):
        s = context().wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=30))
        s.setblocking(False)
        conns.append(s)
        sel.register(s, selectors.EVENT_READ, bytearray())
    for s in conns:
        s.sendall(request)
    done = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(0.5):
            s, buf = key.fileobj, key.data
            try:
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        raise OSError('closed')
                    buf += piece
            except ssl.SSLWantReadError:
                pass
            head_end = buf.find(b'\r\n\r\n')
            if head_end >= 0 and len(buf) >= head_end + 4 + len(SMALL):
                done += 1
                del buf[:head_end + 4 + len(SMALL)]
                s.sendall(request)
    result.put(done)
    for s in conns:
        s.close()


def keepalive_rate(port, connections, processes, seconds):
    result = multiprocessing.Queue()
    share = [connections // processes + (1 if i < connections % processes else 0) for i in range(processes)]
    procs = [multiprocessing.Process(target=keepalive_client, args=(port, n, seconds, result)) for n in share if n]
    for p in procs:
        p.start()
    total = sum(result.get(timeout=seconds + 120) for _ in procs)
    for p in procs:
        p.join()
    return total / seconds


class Wendrake:
    def __init__(self):
        self.server = wdharness.WdServer()
        key, cert = self.server.path('data', 'server.key'), self.server.path('data', 'server.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                        '-days', '2', '-subj', '/CN=localhost', '-keyout', key, '-out', cert],
                       check=True, capture_output=True)
        self.server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
        with open(self.server.path('inetpub', 'small.bin'), 'wb') as f:
            f.write(SMALL)
        self.server.start()
        self.port = self.server.ports['http']
        self.tlsport = self.server.ports['admin']
        self.pid = self.server.proc.pid

    def close(self):
        self.server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--silent', type=int, default=1000)
    parser.add_argument('--drips', type=int, default=200)
    parser.add_argument('--connections', type=int, nargs='+', default=[50, 500])
    parser.add_argument('--processes', type=int, default=4)
    parser.add_argument('--duration', type=int, default=10)
    parser.add_argument('--runs', type=int, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    server = Wendrake()
    rows = []
    rates = {c: [] for c in args.connections}
    try:
        for run in range(args.runs):
            row = hostile(server, args.silent, args.drips)
            rows.append(row)
            print('run %d (load %.1f): %d held; HTTPS %d/20 answered, median %.1f ms; HTTP %d/20, median %.1f ms; '
                  '%d threads, %.0f MB resident' % ((run + 1, os.getloadavg()[0]) + row), flush=True)
            for c in args.connections:
                rate = keepalive_rate(server.tlsport, c, args.processes, args.duration)
                rates[c].append(rate)
                print('  keep-alive HTTPS 1 KiB, c=%d: %.0f requests/s' % (c, rate), flush=True)
    finally:
        server.close()
    col = list(zip(*rows))
    print('medians of %d runs (nproc %d): HTTPS %.1f ms, HTTP %.1f ms among %d silent and %d dripping TLS '
          'connections; threads %d, %.0f MB' % (args.runs, os.cpu_count(), statistics.median(col[2]),
                                               statistics.median(col[4]), args.silent, args.drips,
                                               statistics.median(col[5]), statistics.median(col[6])))
    for c in args.connections:
        print('  keep-alive HTTPS 1 KiB c=%d (%d client processes): %.0f requests/s'
              % (c, args.processes, statistics.median(rates[c])))


if __name__ == '__main__':
    main()
