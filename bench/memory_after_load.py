#!/usr/bin/env python3
"""Resident memory of a real wdmailtray before, during and after a load.

Starts the program (a release build: WD_BINARY_DIR=build-release) in a
temporary installation tree with one account holding a few messages, reads
its idle RSS, then opens 2,000 IMAP4 sessions at once (LOGIN, SELECT INBOX,
UID FETCH 1:* (FLAGS BODY.PEEK[]), and each stays open until all are in),
ends them all with LOGOUT, and reads the RSS again at the peak, at once and
after a minute. Prints the figures and after-minute / idle. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/memory_after_load.py [--sessions 2000] [--wait 60]
"""

import argparse
import multiprocessing
import os
import re
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'protocol'))
sys.path.insert(0, HERE)
os.environ.setdefault('WD_BINARY_DIR', os.path.join(HERE, '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402
from mailtesthelp import add_account  # noqa: E402
from pop3_retrieval import PASSWORD, bench_message, deliver  # noqa: E402


def rss(pid):
    with open('/proc/%d/status' % pid) as f:
        return int(re.search(r'VmRSS:\s+(\d+) kB', f.read()).group(1)) * 1024


def talk(sock, tag, text):
    sock.sendall(b'%s %s\r\n' % (tag, text))
    data = b''
    while not re.search(rb'(^|\r\n)' + tag + rb' (OK|NO|BAD)[^\r\n]*\r\n$', data):
        chunk = sock.recv(262144)
        if not chunk:
            raise RuntimeError('closed during %r' % text)
        data += chunk
    if not re.search(rb'(^|\r\n)' + tag + rb' OK', data):
        raise RuntimeError('%r answered %r' % (text, data[-200:]))


def holder(port, count, ready, release, results):
    """Opens `count` sessions, waits until every holder is in, logs them out."""
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(('127.0.0.1', port), timeout=120)
            s.recv(4096)
            talk(s, b'a', b'LOGIN bench01 ' + PASSWORD.encode())
            talk(s, b'b', b'SELECT INBOX')
            talk(s, b'c', b'UID FETCH 1:* (FLAGS BODY.PEEK[])')
            socks.append(s)
        ready.wait(timeout=600)
        release.wait(timeout=600)
        for s in socks:
            talk(s, b'd', b'LOGOUT')
            s.close()
        results.put(None)
    except Exception as e:  # reported by the parent
        results.put(repr(e))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--sessions', type=int, default=2000)
    parser.add_argument('--holders', type=int, default=8)
    parser.add_argument('--messages', type=int, default=20)
    parser.add_argument('--wait', type=int, default=60)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.sessions + 256)), hard))

    server = wdharness.WdServer()
    benchrounds.one_client_address(server)
    server.config('wdmail.txt', 'MAXSERVERS', str(args.sessions + 64))
    add_account(server, 'bench01', PASSWORD)
    with server:
        deliver(server, ['bench01'], args.messages)
        pid = server.proc.pid
        time.sleep(2)
        idle = rss(pid)
        ready = multiprocessing.Barrier(args.holders + 1)
        release = multiprocessing.Barrier(args.holders + 1)
        results = multiprocessing.Queue()
        each = args.sessions // args.holders
        procs = [multiprocessing.Process(target=holder, args=(server.ports['imap'], each, ready, release, results))
                 for _ in range(args.holders)]
        for p in procs:
            p.start()
        ready.wait(timeout=600)
        peak = rss(pid)
        release.wait(timeout=600)
        errors = [e for e in (results.get(timeout=600) for _ in procs) if e]
        for p in procs:
            p.join()
        # Every session's thread ended and was reaped.
        wdharness.wait_for(lambda: len(os.listdir('/proc/%d/task' % pid)) < 64, 60)
        ended = rss(pid)
        time.sleep(args.wait)
        after = rss(pid)
    mib = 1 << 20
    print('sessions     %d at once (%d holders), %d messages each FETCHed' % (each * args.holders, args.holders,
                                                                                 args.messages))
    print('idle         %.1f MiB' % (idle / mib))
    print('under load   %.1f MiB' % (peak / mib))
    print('just ended   %.1f MiB' % (ended / mib))
    print('after %3d s  %.1f MiB  (%.1fx idle)' % (args.wait, after / mib, after / idle))
    if errors:
        print('failures     %d holders, first: %s' % (len(errors), errors[0]))
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
