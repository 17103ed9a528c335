#!/usr/bin/env python3
"""POP3 retrieval rate of a real wdmailtray.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree with the accounts bench01 to bench20, delivers
200 messages of 4 KiB to each through SMTP before timing, then runs 20
concurrent clients of 10 sessions each: USER, PASS, STAT, LIST, RETR of every
message, QUIT, nothing deleted. The clients are raw sockets in processes of
their own that read each answer up to its end line in large reads and check
every "+OK" and count. One warm-up round, then the median of three; prints
sessions/s, messages/s, MiB/s, the clients' CPU time and the machine's CPUs.
With --reference dovecot Debian's Dovecot serves the same messages from
Maildirs (bench/dovecotref.py); the servers take turns within each round,
every run is printed with the load average it met, and the ratio of the
medians is printed. Traffic stays on 127.0.0.1.

    WD_BINARY_DIR=build-release bench/pop3_retrieval.py [--accounts N] [--messages M] [--sessions S]
    WD_BINARY_DIR=build-release bench/pop3_retrieval.py --reference dovecot

With --port the clients run against a POP3 server already listening on
127.0.0.1 (for a side-by-side run with a reference server that holds the same
accounts, password "bench-secret", and mail); nothing is started or delivered.
"""

import argparse
import multiprocessing
import os
import smtplib
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'protocol'))
sys.path.insert(0, HERE)
os.environ.setdefault('WD_BINARY_DIR', os.path.join(HERE, '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402
from mailtesthelp import add_account, stored_messages  # noqa: E402

PASSWORD = 'bench-secret'
MESSAGE_BYTES = 4096


def bench_message(account, number):
    head = ('From: bench@example.org\r\nTo: %s@localhost\r\nSubject: bench %d\r\n\r\n'
            % (account, number)).encode()
    line = b'x' * 70 + b'\r\n'
    body = line * ((MESSAGE_BYTES - len(head)) // len(line))
    return head + body + b'y' * (MESSAGE_BYTES - len(head) - len(body) - 2) + b'\r\n'


class Client:
    """A POP3 client on a raw socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = b''

    def reply(self):
        while True:
            end = self.data.find(b'\r\n')
            if end >= 0:
                line, self.data = self.data[:end], self.data[end + 2:]
                if not line.startswith(b'+OK'):
                    raise RuntimeError('answer %r' % line)
                return line
            self.fill()

    def multiline(self):
        """The status line and the bytes up to the end line (not taken apart)."""
        status = self.reply()
        if self.data.startswith(b'.\r\n'):
            self.data = self.data[3:]
            return status, b''
        start = 0
        while True:
            end = self.data.find(b'\r\n.\r\n', start)
            if end >= 0:
                body, self.data = self.data[:end + 2], self.data[end + 5:]
                return status, body
            start = max(0, len(self.data) - 4)
            self.fill()

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError('connection closed')
        self.data += chunk

    def command(self, text):
        self.sock.sendall(text)


def run_client(port, accounts, sessions, expected, results):
    """One client process: `sessions` sessions in turn over its accounts."""
    started = time.process_time()
    messages = octets = 0
    try:
        for n in range(sessions):
            account = accounts[n % len(accounts)]
            c = Client(port)
            c.reply()
            c.command(b'USER %s\r\n' % account.encode())
            c.reply()
            c.command(b'PASS %s\r\n' % PASSWORD.encode())
            c.reply()
            c.command(b'STAT\r\n')
            count = int(c.reply().split()[1])
            if count != expected:
                raise RuntimeError('%s holds %d messages, not %d' % (account, count, expected))
            c.command(b'LIST\r\n')
            _, listing = c.multiline()
            if listing.count(b'\r\n') != count:
                raise RuntimeError('LIST gave %d lines' % listing.count(b'\r\n'))
            for number in range(1, count + 1):
                c.command(b'RETR %d\r\n' % number)
                _, text = c.multiline()
                octets += len(text)
                messages += 1
            c.command(b'QUIT\r\n')
            c.reply()
            c.sock.close()
        results.put(('ok', messages, octets, time.process_time() - started))
    except Exception as e:  # reported by the parent
        results.put(('error', repr(e), 0, time.process_time() - started))


def round_of(port, clients, sessions, accounts, expected, client=run_client):
    results = multiprocessing.Queue()
    procs = []
    for i in range(clients):
        own = [accounts[(i + k) % len(accounts)] for k in range(len(accounts))]
        procs.append(multiprocessing.Process(target=client, args=(port, own, sessions, expected, results)))
    started = time.monotonic()
    for p in procs:
        p.start()
    outcomes = [results.get() for _ in procs]
    elapsed = time.monotonic() - started
    for p in procs:
        p.join()
    errors = [o[1] for o in outcomes if o[0] == 'error']
    if errors:
        raise RuntimeError('%d clients failed, first: %s' % (len(errors), errors[0]))
    return {
        'elapsed': elapsed,
        'sessions': clients * sessions,
        'messages': sum(o[1] for o in outcomes),
        'octets': sum(o[2] for o in outcomes),
        'cpu': sum(o[3] for o in outcomes),
    }


def deliver(server, accounts, count, senders=8):
    port = server.ports['smtp']
    jobs = [(a, n) for a in accounts for n in range(count)]
    failures = []

    def sender(part):
        try:
            with smtplib.SMTP('127.0.0.1', port, timeout=60) as client:
                for account, number in part:
                    client.sendmail('bench@example.org', ['%s@localhost' % account], bench_message(account, number))
        except Exception as e:  # reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=sender, args=(jobs[i::senders],)) for i in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError('delivery failed: %s' % failures[0])
    for a in accounts:
        if len(stored_messages(server, a)) != count:
            raise RuntimeError('%s holds %d messages' % (a, len(stored_messages(server, a))))


def cpu_seconds(pid):
    """User and system CPU time of a process and its waited-for children."""
    if not pid:
        return 0.0
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf('SC_CLK_TCK')


def measure(port, args, accounts, serverpid=None, client=run_client):
    round_of(port, args.clients, 1, accounts, args.messages, client)  # warm-up
    rounds = []
    for _ in range(3):
        before = cpu_seconds(serverpid)
        r = round_of(port, args.clients, args.sessions, accounts, args.messages, client)
        r['servercpu'] = cpu_seconds(serverpid) - before
        rounds.append(r)
    rounds.sort(key=lambda r: r['elapsed'])
    return rounds[1], rounds


class Wendrake:
    """wdmailtray with the bench accounts and their messages delivered by SMTP."""
    name = 'wendrake'

    def __init__(self, protocol, args, accounts):
        self.server = wdharness.WdServer()
        benchrounds.one_client_address(self.server)
        try:
            for a in accounts:
                add_account(self.server, a, PASSWORD)
            self.server.start()
            started = time.monotonic()
            deliver(self.server, accounts, args.messages)
            print('delivered    %d messages in %.1f s (not timed)'
                  % (len(accounts) * args.messages, time.monotonic() - started))
        except BaseException:
            self.server.cleanup()
            raise
        self.port = self.server.ports[protocol]
        self.pid = self.server.proc.pid

    def close(self):
        self.server.close()


def compare(servers, args, accounts, label, client=run_client):
    """A warm-up round each, then `args.runs` rounds in which the servers take
    turns. Answers the Rounds (messages/s) and each server's rounds."""
    for s in servers:
        round_of(s.port, args.clients, 1, accounts, args.messages, client)
    rates = benchrounds.Rounds()
    each = {s.name: [] for s in servers}
    for _ in range(args.runs):
        for s in servers:
            load = benchrounds.loadavg()
            before = cpu_seconds(s.pid)
            r = round_of(s.port, args.clients, args.sessions, accounts, args.messages, client)
            r['servercpu'] = cpu_seconds(s.pid) - before
            each[s.name].append(r)
            rates.record(s.name, label, r['messages'] / r['elapsed'], load)
    return rates, each


def median_round(rounds):
    ordered = sorted(rounds, key=lambda r: r['elapsed'])
    return ordered[len(ordered) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--accounts', type=int, default=20)
    parser.add_argument('--messages', type=int, default=200)
    parser.add_argument('--clients', type=int, default=20)
    parser.add_argument('--sessions', type=int, default=10)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--port', type=int, help='measure a POP3 server already running on 127.0.0.1')
    parser.add_argument('--reference', choices=['dovecot'])
    args = parser.parse_args()
    accounts = ['bench%02d' % (i + 1) for i in range(args.accounts)]

    if args.port:
        median, rounds = measure(args.port, args, accounts)
        report(args, median, rounds, False)
        return 0
    servers = []
    try:
        servers.append(Wendrake('pop3', args, accounts))
        if args.reference == 'dovecot':
            from dovecotref import Dovecot
            servers.append(Dovecot('pop3', accounts, args.messages, PASSWORD, bench_message))
        rates, each = compare(servers, args, accounts, 'POP3 RETR of every message')
    finally:
        for s in servers:
            s.close()
    for name, rounds in each.items():
        print('[%s]' % name)
        report(args, median_round(rounds), rounds, True)
    rates.report('messages/s')
    return 0


def report(args, median, rounds, servercpu):
    e = median['elapsed']
    print('clients      %d x %d sessions, %d messages of %d bytes per session'
          % (args.clients, args.sessions, args.messages, MESSAGE_BYTES))
    print('rounds       %s s (median taken)' % ', '.join('%.2f' % r['elapsed'] for r in rounds))
    print('sessions/s   %.1f' % (median['sessions'] / e))
    print('messages/s   %.0f' % (median['messages'] / e))
    print('MiB/s        %.1f' % (median['octets'] / e / 1048576))
    print('client CPU   %.2f s of %.2f s wall' % (median['cpu'], e))
    if servercpu:
        print('server CPU   %.2f s' % median['servercpu'])
    print('nproc        %d' % benchrounds.usable_cores())


if __name__ == '__main__':
    sys.exit(main())
