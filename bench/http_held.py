#!/usr/bin/env python3
"""Web clients that try to hold the server: a real wdmailtray on the bundled
tree's limits.

Idle: N kept-alive connections from 200 loopback addresses (more than the
bundled MAXSERVERS, so idle ones are closed for newcomers), then 20 clean
requests from 127.0.0.1: how many are answered and their median time, then
how long the program takes to stop on SIGTERM.

Held: from one address, P authenticated PUTs that stall after 1 KB of a
10 MB body and P clients that ask for a 4 MB program answer and never read
it; meanwhile 20 requests from another address for a small program page and
for a password-protected page: their median and slowest times.

With --reference nginx the idle round is run against Debian's nginx too.

    WD_BINARY_DIR=build-release bench/http_held.py [--idle 6300] [--held 70] [--reference nginx]
"""

import argparse
import base64
import os
import resource
import signal
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import http_static  # noqa: E402
from test_http_loop_safety import PAGE, held_tree  # noqa: E402
from test_web_hostile import connect_from  # noqa: E402


def timed_get(port, path, source, headers=b'', timeout=10):
    """Milliseconds until a whole 200 answer came (the server closes), or
    None (also after `timeout` seconds)."""
    began = time.monotonic()
    s = connect_from(source, port, timeout=timeout)
    if s is None:
        return None
    with s:
        s.sendall(b'GET %s HTTP/1.0\r\n%s\r\n' % (path.encode(), headers))
        data = b''
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            return None
    if data.split(b' ', 2)[1:2] != [b'200']:
        return None
    return (time.monotonic() - began) * 1000


def idle_load(port, count):
    """N kept-alive connections whose answers are never read, then 20 clean
    requests: how many were answered and their median."""
    opened = []
    failed = 0
    try:
        for i in range(count):
            s = connect_from('127.0.%d.%d' % (10 + i % 200 // 100, i % 200 % 100 + 1), port, timeout=1)
            if s is None:
                failed += 1
                if failed >= 20:
                    break  # the port no longer accepts
                continue
            try:
                s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
                opened.append(s)
            except OSError:
                s.close()
        # Answered or not, each is now a connection waiting for its next
        # request; its answer is never read.
        times = []
        for _ in range(20):
            t = timed_get(port, '/page.html', '127.0.0.1', timeout=5)
            if t is None:
                break  # the rest would wait as long
            times.append(t)
    finally:
        for s in opened:
            s.close()
    return len(times), statistics.median(times) if times else float('nan')


def stop_time(proc):
    """Seconds from SIGTERM to the program's end (nan: not within 30 s)."""
    began = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
        return time.monotonic() - began
    except Exception:
        return float('nan')


def idle_round(count):
    server = wdharness.WdServer()
    with open(server.path('inetpub', 'page.html'), 'wb') as f:
        f.write(PAGE)
    server.start()
    answered, median = idle_load(server.ports['http'], count)
    stopped = stop_time(server.proc)
    server.cleanup()
    return answered, median, stopped


def idle_round_nginx(count):
    # nginx as the static benchmark runs it, with room for every connection.
    reference = http_static.Nginx(argparse.Namespace(connections=[count + 64], tls=False))
    with open(os.path.join(reference.tmp, 'www', 'page.html'), 'wb') as f:
        f.write(PAGE)
    try:
        answered, median = idle_load(reference.port, count)
        stopped = stop_time(reference.proc)
    finally:
        reference.close()
    return answered, median, stopped


def held_server():
    """A started program on the held tree, its bodies spooled to a folder of
    its own: the server, its web port and the test account's Authorization
    line."""
    server = wdharness.WdServer()
    held_tree(server)
    spool = os.path.join(server.tmp, 'spool')
    os.makedirs(spool)
    server.env['TMPDIR'] = spool
    server.start()
    auth = b'Authorization: Basic %s\r\n' % base64.b64encode(
        ('%s:%s' % (wdharness.TEST_USER, wdharness.TEST_PASSWORD)).encode())
    return server, server.ports['http'], auth


def held_round(count):
    server, port, auth = held_server()
    held = []
    try:
        for i in range(count):
            s = connect_from('127.0.9.1', port)
            s.sendall(b'PUT /upload/f%d.bin HTTP/1.1\r\nHost: x\r\n%sContent-Length: 10000000\r\n\r\n' % (i, auth)
                      + b'x' * 1024)
            held.append(s)
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind(('127.0.9.1', 0))
            s.connect(('127.0.0.1', port))
            s.sendall(b'GET /cgi-bin/big.sh HTTP/1.1\r\nHost: x\r\n\r\n')
            held.append(s)
        time.sleep(1)
        program, protected = [], []
        for _ in range(20):
            program.append(timed_get(port, '/cgi-bin/count.sh', '127.0.9.2'))
            protected.append(timed_get(port, '/private/p.html', '127.0.9.2', auth))
            if program[-1] is None and protected[-1] is None:
                break  # the rest would wait as long
    finally:
        for s in held:
            s.close()
        server.close()

    def figures(times):
        ok = [t for t in times if t is not None]
        return len(ok), statistics.median(ok) if ok else float('nan'), max(ok) if ok else float('nan')
    return figures(program), figures(protected)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--idle', type=int, default=6300)
    parser.add_argument('--held', type=int, default=70)
    parser.add_argument('--reference', choices=['nginx'], help='the idle round also against nginx')
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    answered, median, stopped = idle_round(args.idle)
    print('idle %d from 200 addresses: %d of 20 clean requests answered, median %.1f ms; stopped %.2f s after '
          'SIGTERM' % (args.idle, answered, median, stopped), flush=True)
    if args.reference == 'nginx':
        answered, median, stopped = idle_round_nginx(args.idle)
        print('nginx, the same: %d of 20 answered, median %.1f ms; stopped %.2f s after SIGTERM'
              % (answered, median, stopped), flush=True)
    program, protected = held_round(args.held)
    print('held by %d stalled PUTs and %d unread program answers: another address\'s program page %d/20, '
          'median %.1f ms, slowest %.1f ms; password page %d/20, median %.1f ms, slowest %.1f ms'
          % ((args.held, args.held) + program + protected))


if __name__ == '__main__':
    main()
