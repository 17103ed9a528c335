#!/usr/bin/env python3
"""Peak resident memory of a real wdmailtray while IMAP4 clients FETCH one
large message.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree with one account, delivers one message of
--megabytes MiB (a MIME message with a base64 attachment, some lines of its
text beginning with '.') through SMTP, then for each row starts the program
afresh on the same tree (so no row inherits what another left in the heap),
reads its idle figure, resets its peak (VmHWM, /proc/PID/clear_refs) and runs
--parallel clients at once, each with its own session: the FETCH of the row,
read at once or, for the "slow" rows, only after --stall seconds of reading
nothing. Every client checks the literal's size against what was asked and
RFC822.SIZE. POP3 RETR of the same message is the last row, for comparison.
Prints one line per row: the peak and the peak above that start's idle. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/imap_fetch_memory.py [--megabytes 50] [--parallel 10] [--stall 3]
"""

import argparse
import base64
import os
import re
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
from mailtesthelp import add_account  # noqa: E402
from imap_fetch import Client  # noqa: E402

USER = 'bench01'
PASSWORD = 'bench-secret'
MIB = 1 << 20


def large_message(megabytes):
    """A MIME message of about `megabytes` MiB: a short text part with some
    lines that begin with '.', and a base64 attachment."""
    text = b''.join(b'.line %d of the text begins with a dot\r\n' % n if n % 7 == 0 else
                    b'line %d of the text\r\n' % n for n in range(2000))
    head = (b'From: bench@example.org\r\nTo: %s@localhost\r\nSubject: large\r\n'
            b'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n' % USER.encode())
    raw = os.urandom(3 * 19 * 4096)
    chunk = base64.encodebytes(raw).replace(b'\n', b'\r\n')
    count = max(1, (megabytes * MIB - len(head) - len(text)) // len(chunk))
    return (head + b'--b1\r\nContent-Type: text/plain\r\n\r\n' + text +
            b'--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
            chunk * count + b'--b1--\r\n')


def status(pid, field):
    with open('/proc/%d/status' % pid) as f:
        return int(re.search(r'%s:\s+(\d+) kB' % field, f.read()).group(1)) * 1024


def reset_peak(pid):
    """Starts a new VmHWM from the current RSS; False where the kernel refuses."""
    try:
        with open('/proc/%d/clear_refs' % pid, 'w') as f:
            f.write('5')
        return True
    except OSError:
        return False


class Sampler:
    """VmRSS sampled every 20 ms, where VmHWM cannot be reset."""

    def __init__(self, pid):
        self.pid, self.peak = pid, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(0.02):
            self.peak = max(self.peak, status(self.pid, 'VmRSS'))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.peak


class Imap(Client):
    """bench/imap_fetch.py's client, logged in and with INBOX selected."""

    def __init__(self, port, select=b'SELECT INBOX'):
        super().__init__(port)
        self.line()
        self.command(b'LOGIN %s %s' % (USER.encode(), PASSWORD.encode()))
        self.command(select)


def imap_client(port, item, stall, expected, ready, errors):
    try:
        c = Imap(port)
        ready.wait(timeout=120)
        _, literals = c.command(b'FETCH 1 (%s)' % item, stall, keep=False)
        if literals != [expected]:
            raise RuntimeError('%s: literals %r, not [%d]' % (item.decode(), literals, expected))
        c.command(b'LOGOUT')
        c.sock.close()
    except Exception as e:  # reported by the parent
        errors.append(repr(e))


def pop3_client(port, stall, expected, ready, errors):
    try:
        s = socket.create_connection(('127.0.0.1', port), timeout=120)
        f = s.makefile('rb')
        f.readline()
        for text in (b'USER %s' % USER.encode(), b'PASS %s' % PASSWORD.encode()):
            s.sendall(text + b'\r\n')
            if not f.readline().startswith(b'+OK'):
                raise RuntimeError('POP3 %r refused' % text)
        ready.wait(timeout=120)
        s.sendall(b'RETR 1\r\n')
        if stall:
            time.sleep(stall)
        if not f.readline().startswith(b'+OK'):
            raise RuntimeError('RETR refused')
        got = 0
        for line in f:
            if line == b'.\r\n':
                break
            got += len(line)
        if got < expected:
            raise RuntimeError('RETR: %d bytes, not at least %d' % (got, expected))
        s.sendall(b'QUIT\r\n')
        s.close()
    except Exception as e:  # reported by the parent
        errors.append(repr(e))


def row(pid, clients):
    """Runs the clients at once; answers the server's peak RSS and the errors."""
    ready = threading.Barrier(len(clients))
    errors = []
    threads = [threading.Thread(target=c, args=(ready, errors)) for c in clients]
    resettable = reset_peak(pid)
    sampler = None if resettable else Sampler(pid)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status(pid, 'VmHWM') if resettable else sampler.stop()
    return peak, errors


def settle(pid, seconds=10):
    """Waits until the RSS stops moving (sessions ended, buffers given back)."""
    last, steady = -1, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and steady < 5:
        now = status(pid, 'VmRSS')
        steady = steady + 1 if abs(now - last) < 256 * 1024 else 0
        last = now
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--megabytes', type=int, default=50)
    parser.add_argument('--parallel', type=int, default=10)
    parser.add_argument('--stall', type=float, default=3.0)
    args = parser.parse_args()

    message = large_message(args.megabytes)

    server = wdharness.WdServer()
    benchrounds.one_client_address(server)
    add_account(server, USER, PASSWORD)
    results = []
    with server:
        pid = server.proc.pid
        settle(pid)
        idle = status(pid, 'VmRSS')
        reset_peak(pid)
        with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=300) as smtp:
            smtp.sendmail('bench@example.org', ['%s@localhost' % USER], message)
        results.append(('SMTP delivery of the message', status(pid, 'VmHWM'), status(pid, 'VmHWM') - idle, []))
        # The sizes a client is to see (the server adds its trace header).
        probe = Imap(server.ports['imap'], b'EXAMINE INBOX')
        lines, literals = probe.command(b'FETCH 1 (RFC822.SIZE BODY.PEEK[HEADER])', keep=False)
        size = int(re.search(rb'RFC822\.SIZE (\d+)', b' '.join(lines)).group(1))
        probe.command(b'LOGOUT')
        sizes = {b'BODY.PEEK[]': size, b'BODY.PEEK[TEXT]': size - literals[0], b'RFC822': size,
                 b'BODY.PEEK[]<0.30000000>': min(size, 30000000)}
        imap, pop3 = server.ports['imap'], server.ports['pop3']
        n = args.parallel

        def fresh():
            server.stop()
            server.start()
            settle(server.proc.pid)
            return server.proc.pid, status(server.proc.pid, 'VmRSS')

        def imaprow(label, item, count, stall):
            pid, idle = fresh()
            clients = [lambda r, e, i=item: imap_client(imap, i, stall, sizes[i], r, e)] * count
            peak, errors = row(pid, clients)
            results.append((label, peak, peak - idle, errors))

        imaprow('one FETCH 1 (BODY.PEEK[])', b'BODY.PEEK[]', 1, 0)
        for item in sizes:
            imaprow('%d parallel %s' % (n, item.decode()), item, n, 0)
        for item in sizes:
            imaprow('%d parallel %s, %g s unread' % (n, item.decode(), args.stall), item, n, args.stall)
        pid, idle = fresh()
        peak, errors = row(pid, [lambda r, e: pop3_client(pop3, 0, size, r, e)] * n)
        results.append(('%d parallel POP3 RETR' % n, peak, peak - idle, errors))
    print('message      %.1f MiB (%d bytes as clients see it), %d clients a row' % (size / MIB, size, n))
    print('idle         %.1f MiB resident (first start)' % (idle / MIB))
    print('%-48s %10s %12s' % ('what', 'peak MiB', 'above idle'))
    failed = 0
    for label, peak, above, errors in results:
        print('%-48s %10.1f %12.1f%s' % (label, peak / MIB, above / MIB,
                                          '  FAILED: %s' % errors[0] if errors else ''))
        failed += len(errors)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
