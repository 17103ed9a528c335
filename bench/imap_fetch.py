#!/usr/bin/env python3
"""IMAP4 fetch rate of a real wdmailtray.

Starts the program (a release build is best: WD_BINARY_DIR=build-release) in a
temporary installation tree with the accounts bench01 to bench20, delivers
200 messages of 4 KiB to each through SMTP before timing, then runs 20
concurrent clients of 10 sessions each: LOGIN, SELECT INBOX, UID FETCH 1:*
(UID RFC822.SIZE), one UID FETCH (BODY.PEEK[]) per message, LOGOUT. The
clients are raw sockets in processes of their own; they check every tagged OK
and that each literal is as long as announced and as RFC822.SIZE said. One
warm-up round, then the median of three; prints sessions/s, messages/s,
MiB/s, the clients' CPU time and the server's peak memory. Traffic stays on
127.0.0.1.

    WD_BINARY_DIR=build-release bench/imap_fetch.py [--accounts N] [--messages M] [--sessions S]
    WD_BINARY_DIR=build-release bench/imap_fetch.py --reference dovecot

With --reference dovecot the same workload also runs against Debian's
dovecot-imapd started in a temporary configuration on a free loopback port
(the same messages written into its Maildirs), for a side-by-side figure.
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(HERE, '..', 'build-release'))

import wdharness  # noqa: E402
from mailtesthelp import add_account  # noqa: E402
from pop3_retrieval import PASSWORD, MESSAGE_BYTES, bench_message, deliver  # noqa: E402
from pop3_retrieval import measure as measure_rounds  # noqa: E402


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

    def command(self, text):
        """Sends a command; answers the untagged lines and the literals."""
        self.number += 1
        tag = b'a%d' % self.number
        self.sock.sendall(tag + b' ' + text + b'\r\n')
        lines, literals = [], []
        while True:
            line = self.line()
            if line.startswith(tag + b' '):
                if not line.startswith(tag + b' OK'):
                    raise RuntimeError('%r answered %r' % (text, line))
                return lines, literals
            found = re.search(rb'\{(\d+)\}$', line)
            if found:
                literals.append((line, self.take(int(found.group(1)))))
                line += b'...' + self.line()
            lines.append(line)


def run_client(port, accounts, sessions, expected, results):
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
            for uid, size in sorted(sizes.items()):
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
    print('clients      %d x %d sessions, %d messages of %d bytes per session'
          % (args.clients, args.sessions, args.messages, MESSAGE_BYTES))
    print('rounds       %s s (median taken)' % ', '.join('%.2f' % r['elapsed'] for r in rounds))
    print('sessions/s   %.1f' % (median['sessions'] / e))
    print('messages/s   %.0f' % (median['messages'] / e))
    print('MiB/s        %.1f' % (median['octets'] / e / 1048576))
    print('client CPU   %.2f s of %.2f s wall' % (median['cpu'], e))
    print('server CPU   %.2f s' % median['servercpu'])
    print('server peak  %.1f MiB resident' % (peak / 1048576))


def measure(port, args, accounts, serverpid):
    # The POP3 benchmark's rounds, with this client.
    sampler = PeakMemory(serverpid)
    try:
        median, rounds = measure_rounds(port, args, accounts, serverpid, run_client)
    finally:
        peak = sampler.stop()
    return median, rounds, peak


def run_wdmailtray(args, accounts):
    server = wdharness.WdServer()
    try:
        for a in accounts:
            add_account(server, a, PASSWORD)
        server.start()
        started = time.monotonic()
        deliver(server, accounts, args.messages)
        print('delivered    %d messages in %.1f s (not timed)'
              % (len(accounts) * args.messages, time.monotonic() - started))
        median, rounds, peak = measure(server.ports['imap'], args, accounts, server.proc.pid)
        with open('/proc/%d/status' % server.proc.pid) as f:
            hwm = re.search(r'VmHWM:\s+(\d+) kB', f.read())
        server.stop()
    finally:
        server.cleanup()
    report('wdmailtray', args, median, rounds, int(hwm.group(1)) * 1024 if hwm else peak)


def run_dovecot(args, accounts):
    binary = shutil.which('dovecot') or '/usr/sbin/dovecot'
    if not os.path.exists(binary):
        print('[dovecot] not installed (Debian package dovecot-imapd)')
        return
    work = tempfile.mkdtemp(prefix='wdbench-dovecot-')
    # Its login and internal processes refuse to run as root: under root
    # they take Debian's own users and must reach the sockets.
    os.chmod(work, 0o755)
    me = pwd.getpwuid(os.getuid()).pw_name
    login, internal = ('dovenull', 'dovecot') if os.getuid() == 0 else (me, me)
    # Mail is never served as root either: the mailboxes go to its user.
    owner = pwd.getpwnam(internal)
    port = wdharness.free_port()
    conf = os.path.join(work, 'dovecot.conf')
    with open(conf, 'w') as f:
        f.write('''base_dir = {w}/run
state_dir = {w}/state
log_path = {w}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = {internal}
default_login_user = {login}
first_valid_uid = 1
mail_location = maildir:~/Maildir
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
  chroot =
}}
service anvil {{
  chroot =
}}
service stats {{
  unix_listener stats-reader {{
    user = {me}
  }}
  unix_listener stats-writer {{
    user = {me}
  }}
}}
passdb {{
  driver = static
  args = password={pw}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={w}/home/%u
}}
'''.format(w=work, me=me, internal=internal, login=login,
           port=port, pw=PASSWORD, uid=owner.pw_uid, gid=owner.pw_gid))
    # The same messages, as an SMTP delivery would have left them.
    for a in accounts:
        maildir = os.path.join(work, 'home', a, 'Maildir')
        for sub in ('new', 'cur', 'tmp'):
            os.makedirs(os.path.join(maildir, sub))
        new = os.path.join(maildir, 'new')
        for n in range(args.messages):
            text = (b'Return-Path: <bench@example.org>\r\nReceived: from localhost\r\n'
                    + bench_message(a, n))
            with open(os.path.join(new, '%d.M%dP1.bench' % (1700000000 + n, n)), 'wb') as out:
                out.write(text)
    for directory, _, files in os.walk(os.path.join(work, 'home')):
        for name in [directory] + [os.path.join(directory, f) for f in files]:
            os.chown(name, owner.pw_uid, owner.pw_gid)
    proc = subprocess.Popen([binary, '-F', '-c', conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while not wdharness.port_accepts(port):
            if proc.poll() is not None or time.monotonic() > deadline:
                print('[dovecot] did not start: %s' % proc.stderr.read().decode(errors='replace')[-500:])
                return
            time.sleep(0.1)
        median, rounds, peak = measure(port, args, accounts, proc.pid)
        report('dovecot', args, median, rounds, peak)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--accounts', type=int, default=20)
    parser.add_argument('--messages', type=int, default=200)
    parser.add_argument('--clients', type=int, default=20)
    parser.add_argument('--sessions', type=int, default=10)
    parser.add_argument('--reference', choices=['dovecot'], help='also measure this server')
    args = parser.parse_args()
    accounts = ['bench%02d' % (i + 1) for i in range(args.accounts)]
    run_wdmailtray(args, accounts)
    if args.reference == 'dovecot':
        run_dovecot(args, accounts)
    print('nproc        %d' % os.cpu_count())
    return 0


if __name__ == '__main__':
    sys.exit(main())
