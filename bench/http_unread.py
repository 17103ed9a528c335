#!/usr/bin/env python3
"""What clients that never read their answers, or leave before their turn,
take from a real wdmailtray (a release build: WD_BINARY_DIR=build-release).

Rounds, each on a fresh server with TMPDIR in its own folder:

  held      N clients of one address ask for a program's M MB answer and read
            nothing; after S seconds: the program's descriptors (and those it
            had before), the space its files in TMPDIR take, the time another
            address's program page takes; then R of the clients read: how many
            answers came whole.
  many      the same with more clients and larger answers: programs that
            could not start (EMFILE in the log), and another address's page.
  addresses A addresses with C clients each (M MB, reading nothing): a further
            address's program page, its time.
  gone      Q requests of one address for a program that runs 1 s, each
            client gone 0.3 s after asking: how many times the program ran.

    WD_BINARY_DIR=build-release bench/http_unread.py [--rounds held,many,addresses,gone]
        [--clients 120] [--mb 20] [--seconds 20] [--readers 8] [--many 320] [--many-mb 30]
        [--addresses 4] [--per-address 40] [--gone 48]
"""

import argparse
import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
from http_held import timed_get  # noqa: E402
from test_http_unread_answers import spool_files, unread  # noqa: E402
from test_web_hostile import connect_from  # noqa: E402

BIG_SH = b'''#!/bin/sh
printf "Content-Type: application/octet-stream\\r\\nContent-Length: %s\\r\\n\\r\\n" "$1"
exec head -c "$1" /dev/zero
'''

SMALL_SH = b'''#!/bin/sh
printf "Content-Type: text/plain\\r\\n\\r\\nsmall\\n"
'''
GET_BIG = b'GET /cgi-bin/big.sh?%d HTTP/1.1\r\nHost: x\r\n\r\n'

SLOW_SH = b'''#!/bin/sh
touch ran.$$
sleep 1
printf "Content-Type: text/plain\\r\\n\\r\\nslow\\n"
'''


def make_server():
    server = wdharness.WdServer()
    os.makedirs(server.path('cgi-bin'), exist_ok=True)
    for name, text in (('big.sh', BIG_SH), ('small.sh', SMALL_SH), ('slow.sh', SLOW_SH)):
        with open(server.path('cgi-bin', name), 'wb') as f:
            f.write(text)
        os.chmod(server.path('cgi-bin', name), 0o755)
    spool = os.path.join(server.tmp, 'spool')
    os.makedirs(spool)
    server.env['TMPDIR'] = spool
    server.spool = spool
    server.start()
    return server


def page_seconds(port, source):
    """Seconds until another address's program page came whole with 200, or None."""
    ms = timed_get(port, '/cgi-bin/small.sh', source, timeout=30)
    return None if ms is None else ms / 1000


def whole(s, size, timeout=120):
    """Reads the answer to its end: True when its body is `size` bytes."""
    s.settimeout(timeout)
    got = b''
    body = -1
    try:
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            if body < 0:
                got += piece
                if b'\r\n\r\n' in got:
                    body = len(got.partition(b'\r\n\r\n')[2])
                    got = got[:64]
            else:
                body += len(piece)
            if body >= size:
                break
    except OSError:
        return False
    return got.startswith(b'HTTP/1.1 200') and body == size


def descriptors(pid):
    return len(wdharness.descriptor_links(pid) or [])


def spool_bytes(pid, spool):
    """Space the program's files in the spool folder take."""
    return sum(spool_files(pid, spool)[0].values())


def emfile_lines(server):
    count = 0
    for name in os.listdir(server.path('logs')):
        with open(server.path('logs', name), 'rb') as f:
            count += f.read().count(b') failed: 24')
    return count


def held_round(clients, mb, seconds, readers):
    server = make_server()
    held = []
    try:
        port = server.ports['http']
        pid = server.proc.pid
        before = descriptors(pid)
        size = mb * 1000 * 1000
        for _ in range(clients):
            held.append(unread(port, '127.0.1.1', GET_BIG % size))
        most_fds = most_disk = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            most_fds = max(most_fds, descriptors(pid))
            most_disk = max(most_disk, spool_bytes(pid, server.spool))
            time.sleep(0.5)
        page = page_seconds(port, '127.0.1.2')
        came = sum(1 for s in held[:readers] if whole(s, size))
        print('held: %d clients of a %d MB answer, reading nothing for %d s: %d descriptors at most (%d before, '
              'limit %d), %.0f MB at most in TMPDIR; another address\'s program page %s; %d of %d readers got '
              'their answer whole'
              % (clients, mb, seconds, most_fds, before, 2 * clients + 120, most_disk / 1e6,
                 'in %.2f s' % page if page is not None else 'NOT answered', came, readers), flush=True)
    finally:
        for s in held:
            s.close()
        server.close()


def many_round(clients, mb, seconds):
    server = make_server()
    held = []
    try:
        port = server.ports['http']
        pid = server.proc.pid
        size = mb * 1000 * 1000
        for _ in range(clients):
            held.append(unread(port, '127.0.2.1', GET_BIG % size))
        most = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            most = max(most, descriptors(pid))
            time.sleep(0.5)
        page = page_seconds(port, '127.0.2.2')
        print('many: %d clients of a %d MB answer: %d descriptors at most, %d program starts failed with EMFILE; '
              'another address\'s program page %s'
              % (clients, mb, most, emfile_lines(server), 'in %.2f s' % page if page is not None else 'NOT answered'),
              flush=True)
    finally:
        for s in held:
            s.close()
        server.close()


def addresses_round(addresses, each, mb, seconds):
    server = make_server()
    held = []
    try:
        port = server.ports['http']
        size = mb * 1000 * 1000
        for a in range(addresses):
            for _ in range(each):
                held.append(unread(port, '127.0.3.%d' % (a + 1), GET_BIG % size))
        time.sleep(seconds)
        times = [page_seconds(port, '127.0.3.%d' % (addresses + 1)) for _ in range(5)]
        ok = [t for t in times if t is not None]
        print('addresses: %d addresses x %d clients of a %d MB answer: a further address\'s program page %d/5 '
              'answered, slowest %s'
              % (addresses, each, mb, len(ok), '%.2f s' % max(ok) if ok else '-'), flush=True)
    finally:
        for s in held:
            s.close()
        server.close()


def gone_round(count):
    server = make_server()
    try:
        port = server.ports['http']
        cgi = server.path('cgi-bin')

        def client():
            s = connect_from('127.0.4.1', port)
            if s is None:
                return
            with s:
                try:
                    s.sendall(b'GET /cgi-bin/slow.sh HTTP/1.0\r\n\r\n')
                    time.sleep(0.3)
                except OSError:
                    pass
        workers = [threading.Thread(target=client) for _ in range(count)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        # Every run that was to start has started once the queue emptied.
        time.sleep(5)
        runs = sum(1 for n in os.listdir(cgi) if n.startswith('ran.'))
        print('gone: %d requests for a 1 s program, each client gone after 0.3 s: the program ran %d times'
              % (count, runs), flush=True)
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--rounds', default='held,many,addresses,gone')
    parser.add_argument('--clients', type=int, default=120)
    parser.add_argument('--mb', type=int, default=20)
    parser.add_argument('--seconds', type=int, default=20)
    parser.add_argument('--readers', type=int, default=8)
    parser.add_argument('--many', type=int, default=320)
    parser.add_argument('--many-mb', type=int, default=30)
    parser.add_argument('--addresses', type=int, default=4)
    parser.add_argument('--per-address', type=int, default=40)
    parser.add_argument('--gone', type=int, default=48)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rounds = args.rounds.split(',')
    if 'held' in rounds:
        held_round(args.clients, args.mb, args.seconds, args.readers)
    if 'many' in rounds:
        many_round(args.many, args.many_mb, args.seconds)
    if 'addresses' in rounds:
        addresses_round(args.addresses, args.per_address, args.mb, args.seconds)
    if 'gone' in rounds:
        gone_round(args.gone)


if __name__ == '__main__':
    main()
