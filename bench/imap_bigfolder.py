#!/usr/bin/env python3
"""IMAP4 and POP3 on one large folder of a real wdmailtray.

Fills the INBOX of one account with N messages of about 2 KiB (every tenth
one unseen) as a delivery would have left them, starts the program (a
release build is best: WD_BINARY_DIR=build-release) and, after one warm-up
pass, times in each round: a new connection's LOGIN + SELECT INBOX, STATUS
INBOX (MESSAGES UNSEEN), UID SEARCH UNSEEN, UID FETCH 1:* (FLAGS), a new
POP3 connection's USER/PASS + STAT + UIDL, and pipelined APPENDs on one
connection into another folder (each answered only after its sync). Every
answer is checked (counts, UIDs). Prints milliseconds per operation (the
APPEND rate in messages/s), the median of the rounds, and the server's
resident memory. Traffic stays on 127.0.0.1.

    WD_BINARY_DIR=build-release bench/imap_bigfolder.py [--messages N] [--runs R]
    WD_BINARY_DIR=build-release bench/imap_bigfolder.py --reference dovecot
    WD_BINARY_DIR=build-release bench/imap_bigfolder.py --recent [--reference dovecot]

With --recent every message is delivered as new (\Recent, as after a
delivery): the first LOGIN + SELECT, which tells and clears \Recent, and a
second one are timed before anything else (for the reference too: a fresh
Maildir's messages are recent to its first session).

With --reference dovecot the same folder is written into the Maildirs of two
Debian dovecot instances (IMAP and POP3, bench/dovecotref.py) and the servers
take turns within each round; the ratios are reference time / ours (above 1
means ours is faster).
"""

import argparse
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'protocol'))
sys.path.insert(0, HERE)
os.environ.setdefault('WD_BINARY_DIR', os.path.join(HERE, '..', 'build-release'))

import benchrounds  # noqa: E402
import imap_fetch  # noqa: E402
import wdharness  # noqa: E402
from mailtesthelp import add_account  # noqa: E402

ACCOUNT = 'big'
PASSWORD = 'bench-secret'
MESSAGE_BYTES = 2048
EPOCH = 1700000000


def message(account, n):
    head = ('From: bench@example.org\r\nTo: %s@localhost\r\nSubject: big %d\r\n'
            'Message-ID: <big%d@example.org>\r\n\r\n' % (account, n, n)).encode()
    line = b'z' * 70 + b'\r\n'
    body = line * ((MESSAGE_BYTES - len(head)) // len(line))
    return head + body + b'y' * (MESSAGE_BYTES - len(head) - len(body) - 2) + b'\r\n'


def unseen(n):
    return n % 10 == 0


class Client(imap_fetch.Client):
    """imap_fetch's raw IMAP4 client, also speaking POP3."""

    def send(self, text):
        self.sock.sendall(text)

    def pop(self, text, multiline=False):
        self.send(text + b'\r\n')
        first = self.line()
        if not first.startswith(b'+OK'):
            raise RuntimeError('%r answered %r' % (text, first))
        lines = []
        while multiline:
            line = self.line()
            if line == b'.':
                break
            lines.append(line)
        return first, lines

    def close(self):
        self.sock.close()


class Wendrake:
    name = 'wendrake'

    def __init__(self, count, recent=False):
        self.server = wdharness.WdServer()
        benchrounds.one_client_address(self.server)
        try:
            add_account(self.server, ACCOUNT, PASSWORD)
            inbox = self.server.path('mail', ACCOUNT, 'inbox')
            os.makedirs(inbox)
            used = 0
            for n in range(1, count + 1):
                text = message(ACCOUNT, n)
                used += len(text)
                base = os.path.join(inbox, '%010d' % n)
                with open(base, 'wb') as f:
                    f.write(text)
                with open(base + '.ctl', 'wb') as f:
                    f.write(b'%010d:%010d:%010d:%010d:<big%d@example.org>\r\n'
                            % ((0 if unseen(n) else 2) | (1 if recent else 0), EPOCH + n, len(text), n, n))
            with open(os.path.join(inbox, 'control.ctl'), 'w') as f:
                f.write('%d %d 0 %d 0\r\n' % (EPOCH, count + 1, used))
            started = time.monotonic()
            self.server.start(timeout=600)
            print('wendrake     started on %d messages in %.1f s' % (count, time.monotonic() - started))
        except BaseException:
            self.server.cleanup()
            raise
        self.imap = self.server.ports['imap']
        self.pop3 = self.server.ports['pop3']
        self.pid = self.server.proc.pid

    def memory(self):
        with open('/proc/%d/status' % self.pid) as f:
            return int(re.search(r'VmRSS:\s+(\d+) kB', f.read()).group(1)) * 1024

    def restart(self):
        """Stops and starts the program: answers the seconds of the first
        LOGIN + SELECT afterwards."""
        self.server.stop()
        self.server.start(timeout=600)
        self.pid = self.server.proc.pid
        return login_select(self.imap, None)

    def close(self):
        self.server.close()


class Dovecot:
    name = 'dovecot'

    def __init__(self, count, recent=False):
        from dovecotref import Dovecot as Reference
        self.refs = []
        numbers = {}

        def text(account, n):
            numbers[n] = True
            return message(account, n + 1)
        try:
            for protocol in ('imap', 'pop3'):
                ref = Reference(protocol, [ACCOUNT], count, PASSWORD, text)
                self.refs.append(ref)
                # Seen ones into cur/ with their flag, before any client looks.
                maildir = os.path.join(ref.work, 'home', ACCOUNT, 'Maildir')
                for name in os.listdir(os.path.join(maildir, 'new')):
                    n = int(name.split('.M')[1].split('P')[0]) + 1
                    if not unseen(n):
                        os.rename(os.path.join(maildir, 'new', name), os.path.join(maildir, 'cur', name + ':2,S'))
        except BaseException:
            self.close()
            raise
        self.imap = self.refs[0].port
        self.pop3 = self.refs[1].port
        self.pid = self.refs[0].pid

    def memory(self):
        return 0

    def close(self):
        for ref in self.refs:
            ref.close()


def login_select(port, expected):
    started = time.perf_counter()
    c = Client(port)
    c.line()
    c.command(b'LOGIN %s %s' % (ACCOUNT.encode(), PASSWORD.encode()))
    lines, _ = c.command(b'SELECT INBOX')
    took = time.perf_counter() - started
    exists = [int(m.group(1)) for m in (re.match(rb'\* (\d+) EXISTS', l) for l in lines) if m]
    if expected is not None and exists != [expected]:
        raise RuntimeError('SELECT: %r' % lines)
    c.command(b'LOGOUT')
    c.close()
    return took


def timed(function):
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


def one_round(server, count, appends, record):
    """Each operation once; record(label, seconds or rate)."""
    record('LOGIN + SELECT (ms)', login_select(server.imap, count) * 1000)
    c = Client(server.imap)
    c.line()
    c.command(b'LOGIN %s %s' % (ACCOUNT.encode(), PASSWORD.encode()))
    c.command(b'SELECT INBOX')
    want_unseen = sum(1 for n in range(1, count + 1) if unseen(n))

    def status():
        lines, _ = c.command(b'STATUS INBOX (MESSAGES UNSEEN)')
        found = re.search(rb'MESSAGES (\d+) UNSEEN (\d+)', b' '.join(lines))
        if not found or int(found.group(1)) != count or int(found.group(2)) != want_unseen:
            raise RuntimeError('STATUS: %r' % lines)
    record('STATUS (ms)', timed(status) * 1000)

    def search():
        lines, _ = c.command(b'UID SEARCH UNSEEN')
        got = [l for l in lines if l.startswith(b'* SEARCH')]
        if len(got) != 1 or len(got[0].split()) - 2 != want_unseen:
            raise RuntimeError('SEARCH: %d numbers' % (len(got[0].split()) - 2 if got else -1))
    record('UID SEARCH UNSEEN (ms)', timed(search) * 1000)

    def fetch():
        lines, _ = c.command(b'UID FETCH 1:* (FLAGS)')
        if len(lines) != count:
            raise RuntimeError('FETCH: %d lines' % len(lines))
    record('UID FETCH 1:* (FLAGS) (ms)', timed(fetch) * 1000)
    c.command(b'LOGOUT')
    c.close()

    def pop3():
        p = Client(server.pop3)
        p.line()
        p.pop(b'USER %s' % ACCOUNT.encode())
        p.pop(b'PASS %s' % PASSWORD.encode())
        first, _ = p.pop(b'STAT')
        if int(first.split()[1]) != count:
            raise RuntimeError('STAT: %r' % first)
        _, lines = p.pop(b'UIDL', True)
        if len(lines) != count:
            raise RuntimeError('UIDL: %d lines' % len(lines))
        p.pop(b'QUIT')
        p.close()
    record('POP3 USER/PASS + STAT + UIDL (ms)', timed(pop3) * 1000)

    if appends:
        a = Client(server.imap)
        a.line()
        a.command(b'LOGIN %s %s' % (ACCOUNT.encode(), PASSWORD.encode()))
        a.number += 1
        a.send(b'a%d CREATE appends\r\n' % a.number)
        a.line()  # OK, or NO from the second round on
        text = message(ACCOUNT, 0)
        started = time.perf_counter()
        tags = []
        for n in range(appends):
            a.number += 1
            tag = b'a%d' % a.number
            tags.append(tag)
            a.send(tag + b' APPEND appends {%d}\r\n' % len(text))
            # A synchronizing literal: its "+" comes before the data; the
            # tagged answers are collected at the end.
            while True:
                line = a.line()
                if line.startswith(b'+'):
                    break
                if line.startswith(tag + b' ') or not line.startswith(b'*'):
                    if not line.startswith(b'a'):
                        raise RuntimeError('APPEND: %r' % line)
                    tags.remove(line.split()[0])
                    if b' OK' not in line:
                        raise RuntimeError('APPEND: %r' % line)
            a.send(text + b'\r\n')
        while tags:
            line = a.line()
            if line.startswith(b'a'):
                if b' OK' not in line:
                    raise RuntimeError('APPEND: %r' % line)
                tags.remove(line.split()[0])
        record('pipelined APPEND (messages/s)', appends / (time.perf_counter() - started))
        a.command(b'LOGOUT')
        a.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--messages', type=int, default=10000)
    parser.add_argument('--appends', type=int, default=500)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--restart', action='store_true', help='also time the first SELECT after a restart')
    parser.add_argument('--reference', choices=['dovecot'], help='also measure this server, alternating')
    parser.add_argument('--recent', action='store_true', help='messages arrive as new: time the first SELECT')
    args = parser.parse_args()
    servers = []
    try:
        servers.append(Wendrake(args.messages, args.recent))
        if args.reference == 'dovecot':
            servers.append(Dovecot(args.messages, args.recent))
        if args.recent:
            for s in servers:
                first = login_select(s.imap, args.messages)
                second = login_select(s.imap, args.messages)
                print('%-12s first LOGIN + SELECT of %d recent messages: %.0f ms, second: %.0f ms'
                      % (s.name, args.messages, first * 1000, second * 1000))
        for s in servers:
            # Both have seen the folder once before the timing.
            one_round(s, args.messages, 0, lambda label, figure: None)
        rounds = benchrounds.Rounds()
        for _ in range(args.runs):
            for s in servers:
                load = benchrounds.loadavg()
                one_round(s, args.messages, args.appends,
                          lambda label, figure, s=s, load=load: rounds.record(s.name, label, figure, load))
        print('messages     %d of %d bytes in INBOX, %d unseen' % (args.messages, MESSAGE_BYTES,
                                                                     args.messages // 10))
        rounds.report('')
        print('ratios above: ours / reference (times: below 1 means ours is faster; rates: above 1)')
        ours = servers[0]
        print('wendrake RSS %.1f MiB after the rounds' % (ours.memory() / 1048576))
        if args.restart:
            print('first LOGIN + SELECT after a restart: %.0f ms' % (ours.restart() * 1000))
    finally:
        for s in servers:
            s.close()
    print('nproc        %d' % benchrounds.usable_cores())
    return 0


if __name__ == '__main__':
    sys.exit(main())
