#!/usr/bin/env python3
"""IMAP4 fetch rate of a real wdmailtray.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree with the accounts bench01 to bench20, delivers
200 messages of 4 KiB to each through SMTP before timing, then runs 20
concurrent clients of 10 sessions each: LOGIN, SELECT INBOX, UID FETCH 1:*
(UID RFC822.SIZE), one UID FETCH (BODY.PEEK[]) per message (with --bulk
one UID FETCH 1:* (BODY.PEEK[]) for all of them), LOGOUT. The
clients are raw sockets in processes of their own; they check every tagged OK
and that each literal is as long as announced and as RFC822.SIZE said. One
warm-up round, then the median of three; prints sessions/s, messages/s,
MiB/s, the clients' CPU time and the server's peak memory. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/imap_fetch.py [--accounts N] [--messages M] [--sessions S] [--bulk]
    WD_BINARY_DIR=build-release bench/imap_fetch.py --reference dovecot [--bulk]

With --reference dovecot the same workload also runs against Debian's
dovecot-imapd started in a temporary configuration on a free loopback port
(the same messages written into its Maildirs, bench/dovecotref.py); the
servers take turns within each round, every run is printed with the load
average it met, and the ratio of the medians is printed.
"""

import argparse
import os
import re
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
from pop3_retrieval import PASSWORD, MESSAGE_BYTES, bench_message  # noqa: E402
from pop3_retrieval import Wendrake, compare, median_round  # noqa: E402


class Client:
    """An IMAP4 client on a raw socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = bytearray()
        self.number = 0

    def fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise RuntimeError('connection closed')
        self.data += chunk

    def line(self):
        while True:
            end = self.data.find(b'\r\n')
            if end >= 0:
                line = bytes(self.data[:end])
                del self.data[:end + 2]
                return line
            self.fill()

    def take(self, count):
        while len(self.data) < count:
            self.fill()
        piece = bytes(self.data[:count])
        del self.data[:count]
        return piece

    def skip(self, count):
        while count:
            if not self.data:
                self.fill()
            taken = min(count, len(self.data))
            del self.data[:taken]
            count -= taken

    def command(self, text, stall=0, keep=True):
        """Sends a command and, after `stall` seconds of reading nothing,
        answers the untagged lines and the literals (without `keep`, only
        their lengths: the bytes are dropped as they come)."""
        self.number += 1
        tag = b'a%d' % self.number
        self.sock.sendall(tag + b' ' + text + b'\r\n')
        if stall:
            time.sleep(stall)
        lines, literals = [], []
        while True:
            line = self.line()
            if line.startswith(tag + b' '):
                if not line.startswith(tag + b' OK'):
                    raise RuntimeError('%r answered %r' % (text, line))
                return lines, literals
            found = re.search(rb'\{(\d+)\}$', line)
            if found:
                count = int(found.group(1))
                if keep:
                    literals.append((line, self.take(count)))
                else:
                    self.skip(count)
                    literals.append(count)
                line += b'...' + self.line()
            lines.append(line)


def run_client(port, accounts, sessions, expected, results, bulk=False):
    """One client process: `sessions` sessions in turn over its accounts."""
    started = time.process_time()
    messages = octets = 0
    try:
        for n in range(sessions):
            account = accounts[n % len(accounts)]
            c = Client(port)
            c.line()
            c.command(b'LOGIN %s %s' % (account.encode(), PASSWORD.encode()))
            c.command(b'SELECT INBOX')
            lines, _ = c.command(b'UID FETCH 1:* (UID RFC822.SIZE)')
            sizes = {}
            for line in lines:
                uid = re.search(rb'UID (\d+)', line)
                size = re.search(rb'RFC822\.SIZE (\d+)', line)
                if uid and size:
                    sizes[int(uid.group(1))] = int(size.group(1))
            if len(sizes) != expected:
                raise RuntimeError('%s lists %d messages, not %d' % (account, len(sizes), expected))
            if bulk:
                _, literals = c.command(b'UID FETCH 1:* (BODY.PEEK[])')
                got = sorted(len(text) for _, text in literals)
                if got != sorted(sizes.values()):
                    raise RuntimeError('bulk FETCH: %d literals, sizes differ' % len(literals))
                octets += sum(got)
                messages += len(got)
            for uid, size in ([] if bulk else sorted(sizes.items())):
                _, literals = c.command(b'UID FETCH %d (BODY.PEEK[])' % uid)
                if len(literals) != 1 or len(literals[0][1]) != size:
                    raise RuntimeError('UID %d: %d literals, size %d' % (uid, len(literals), size))
                octets += size
                messages += 1
            c.command(b'LOGOUT')
            c.sock.close()
        results.put(('ok', messages, octets, time.process_time() - started))
    except Exception as e:  # reported by the parent
        results.put(('error', repr(e), 0, time.process_time() - started))


def run_bulk_client(port, accounts, sessions, expected, results):
    run_client(port, accounts, sessions, expected, results, bulk=True)


class PeakMemory:
    """Samples the summed resident memory of a process and its descendants."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def tree(self):
        children = {}
        for entry in os.listdir('/proc'):
            if entry.isdigit():
                try:
                    with open('/proc/%s/stat' % entry) as f:
                        ppid = int(f.read().rsplit(')', 1)[1].split()[1])
                    children.setdefault(ppid, []).append(int(entry))
                except (OSError, ValueError, IndexError):
                    pass
        pids, todo = [], [self.pid]
        while todo:
            p = todo.pop()
            pids.append(p)
            todo.extend(children.get(p, []))
        return pids

    def run(self):
        while not self.stopping.wait(0.2):
            total = 0
            for p in self.tree():
                try:
                    with open('/proc/%d/status' % p) as f:
                        found = re.search(r'VmRSS:\s+(\d+) kB', f.read())
                    total += int(found.group(1)) * 1024 if found else 0
                except OSError:
                    pass
            self.peak = max(self.peak, total)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.peak


def report(name, args, median, rounds, peak):
    e = median['elapsed']
    print('[%s]' % name)
    print('clients      %d x %d sessions, %d messages of %d bytes per session%s'
          % (args.clients, args.sessions, args.messages, MESSAGE_BYTES, ', one bulk FETCH' if args.bulk else ''))
    print('rounds       %s s (median taken)' % ', '.join('%.2f' % r['elapsed'] for r in rounds))
    print('sessions/s   %.1f' % (median['sessions'] / e))
    print('messages/s   %.0f' % (median['messages'] / e))
    print('MiB/s        %.1f' % (median['octets'] / e / 1048576))
    print('client CPU   %.2f s of %.2f s wall' % (median['cpu'], e))
    print('server CPU   %.2f s' % median['servercpu'])
    print('server peak  %.1f MiB resident' % (peak / 1048576))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--accounts', type=int, default=20)
    parser.add_argument('--messages', type=int, default=200)
    parser.add_argument('--clients', type=int, default=20)
    parser.add_argument('--sessions', type=int, default=10)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--bulk', action='store_true', help='one UID FETCH 1:* (BODY.PEEK[]) per session')
    parser.add_argument('--reference', choices=['dovecot'], help='also measure this server, alternating')
    args = parser.parse_args()
    accounts = ['bench%02d' % (i + 1) for i in range(args.accounts)]
    servers, samplers = [], {}
    try:
        servers.append(Wendrake('imap', args, accounts))
        if args.reference == 'dovecot':
            from dovecotref import Dovecot
            servers.append(Dovecot('imap', accounts, args.messages, PASSWORD, bench_message))
        for s in servers:
            samplers[s.name] = PeakMemory(s.pid)
        label = 'IMAP %s' % ('UID FETCH 1:* (BODY.PEEK[])' if args.bulk else 'UID FETCH (BODY.PEEK[]) per message')
        rates, each = compare(servers, args, accounts, label, run_bulk_client if args.bulk else run_client)
        peaks = {name: sampler.stop() for name, sampler in samplers.items()}
        for s in servers:
            if s.name == 'wendrake':
                with open('/proc/%d/status' % s.pid) as f:
                    hwm = re.search(r'VmHWM:\s+(\d+) kB', f.read())
                peaks[s.name] = int(hwm.group(1)) * 1024 if hwm else peaks[s.name]
    finally:
        for sampler in samplers.values():
            sampler.stopping.set()
        for s in servers:
            s.close()
    for name, rounds in each.items():
        report(name, args, median_round(rounds), rounds, peaks[name])
    rates.report('messages/s')
    print('nproc        %d' % benchrounds.usable_cores())
    return 0


if __name__ == '__main__':
    sys.exit(main())
