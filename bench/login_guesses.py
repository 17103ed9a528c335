#!/usr/bin/env python3
"""Password guesses a real wdmailtray lets through, per protocol.

For each of IMAP, POP3, SMTP AUTH, FTP, NNTP and HTTP Basic, on a fresh
program each: 64
connections from 127.0.0.2 try wrong passwords for --seconds (default 60)
while 127.0.0.1 logs in with the right password now and then; prints the
wrong-password checks answered, the guesses a second, and the slowest right
login. Then what a clean address waits: 6 parallel right-password HTTP
requests and 20 parallel right IMAP LOGINs; and the right IMAP password
after 1 and after 40 wrong LOGINs sent at once and dropped. Then, on IMAP:
an account holder alternating its own login with a
guess at another account (the wait before each guess), and --addresses
(default 10000) other loopback addresses failing once each after 127.0.0.3
failed four times, then two attempts at once from 127.0.0.3 (the second
waits what the table still counts against it). Traffic stays on
127.0.0.0/8. Compare two builds by running it with each WD_BINARY_DIR.

    WD_BINARY_DIR=build-release bench/login_guesses.py [--seconds S] [--kinds imap,pop3] [--addresses N]
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(HERE, '..', 'build-release'))

import wdharness  # noqa: E402
from loginguess import ALL_KINDS, Login, connect_from, guess_until, protect, timed_login  # noqa: E402


def protected_server():
    server = wdharness.WdServer()
    protect(server, wdharness.TEST_USER)
    return server


def guesses(kind, seconds, connections):
    with protected_server() as server:
        port = server.ports[kind]
        stop = threading.Event()
        lock = threading.Lock()
        checks = []
        threads = [threading.Thread(target=guess_until, daemon=True,
                                    args=(kind, port, '127.0.0.2', stop, checks, lock))
                   for _ in range(connections)]
        started = time.monotonic()
        for t in threads:
            t.start()
        slowest = 0.0
        while time.monotonic() - started < seconds:
            taken, spent = timed_login(kind, port, '127.0.0.1', wdharness.TEST_USER, wdharness.TEST_PASSWORD)
            slowest = max(slowest, spent if taken else float('inf'))
            time.sleep(1)
        stop.set()
        with lock:
            counted = len([c for c in checks if c - started <= seconds])
        print('%-5s %3d connections, %3d s: %4d wrong-password checks (%.2f/s); right login from 127.0.0.1 '
              'at most %.3f s' % (kind, connections, seconds, counted, counted / seconds, slowest), flush=True)


def at_once(count, work):
    results = [None] * count
    barrier = threading.Barrier(count)

    def run(i):
        barrier.wait()
        results[i] = work()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def clean_and_dropped():
    with protected_server() as server:
        for kind, count, source in (('http', 6, '127.0.0.5'), ('imap', 20, '127.0.0.6')):
            answers = at_once(count, lambda: timed_login(kind, server.ports[kind], source,
                                                         wdharness.TEST_USER, wdharness.TEST_PASSWORD))
            print('%-5s %2d parallel right logins from a clean address: %s; slowest %.3f s'
                  % (kind, count, 'all taken' if all(a[0] for a in answers) else 'SOME REFUSED',
                     max(a[1] for a in answers)), flush=True)
        port = server.ports['imap']
        for number, dropped in enumerate((1, 40)):
            source = '127.0.1.%d' % (number + 1)
            socks = [connect_from(source, port) for _ in range(dropped)]
            for s in socks:
                s.makefile('rb').readline()
            for n, s in enumerate(socks):
                s.sendall(b'a LOGIN %s wrong-%d\r\n' % (wdharness.TEST_USER.encode(), n))
            for s in socks:
                s.close()
            time.sleep(0.5)
            try:
                taken, spent = timed_login('imap', port, source, wdharness.TEST_USER, wdharness.TEST_PASSWORD)
                result = '%s after %.1f s' % ('taken' if taken else 'REFUSED', spent)
            except OSError:
                result = 'no answer in 60 s'
            print('imap  right password after %2d wrong LOGINs sent at once and dropped: %s'
                  % (dropped, result), flush=True)


def alternating(rounds):
    with wdharness.WdServer() as server:
        port = server.ports['imap']
        waits = []
        for n in range(rounds):
            for user, password in ((wdharness.TEST_USER, wdharness.TEST_PASSWORD), ('someone', 'guess-%d' % n)):
                c = Login('imap', port, '127.0.0.4')
                started = time.monotonic()
                c.attempt(user, password)
                if user == 'someone':
                    waits.append(time.monotonic() - started)
                c.close()
        print('imap  own login, then a guess at another account, %d times: answers of the guesses %s s'
              % (rounds, ' '.join('%.1f' % w for w in waits)), flush=True)


def crowd(addresses):
    with wdharness.WdServer() as server:
        port = server.ports['imap']
        for n in range(4):
            c = Login('imap', port, '127.0.0.3')
            c.attempt('someone', 'guess-%d' % n)
            c.close()
        todo = list(range(addresses))
        failed = []
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not todo:
                        return
                    i = todo.pop()
                source = '127.%d.%d.%d' % (10 + i // 64516, (i // 254) % 254 + 1, i % 254 + 1)
                try:
                    c = Login('imap', port, source)
                    if not c.attempt('someone', 'x'):
                        with lock:
                            failed.append(source)
                    c.close()
                except (OSError, EOFError):
                    pass
        started = time.monotonic()
        threads = [threading.Thread(target=worker, daemon=True) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # A penalised address that kept quiet takes its next slot at once;
        # the one after shows what the table still counts against it.
        answers = []

        def attempt():
            c = Login('imap', port, '127.0.0.3')
            begun = time.monotonic()
            c.attempt('someone', 'after')
            answers.append(time.monotonic() - begun)
            c.close()
        pair = [threading.Thread(target=attempt) for _ in range(2)]
        begun = time.monotonic()
        for t in pair:
            t.start()
        for t in pair:
            t.join()
        print('imap  %d other addresses failed once (%.0f s); then two attempts at once from 127.0.0.3 '
              '(4 failures before) answered after %s s' % (len(set(failed)), begun - started,
                                                             ' and '.join('%.1f' % a for a in sorted(answers))),
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--seconds', type=int, default=60)
    parser.add_argument('--connections', type=int, default=64)
    parser.add_argument('--kinds', default=','.join(ALL_KINDS))
    parser.add_argument('--addresses', type=int, default=10000)
    parser.add_argument('--rounds', type=int, default=5)
    args = parser.parse_args()
    print('binary %s' % wdharness.BINARY, flush=True)
    clean_and_dropped()
    for kind in filter(None, args.kinds.split(',')):
        guesses(kind, args.seconds, args.connections)
    if args.rounds:
        alternating(args.rounds)
    if args.addresses:
        crowd(args.addresses)


if __name__ == '__main__':
    main()
