#!/usr/bin/env python3
"""FTP download rate: many clients fetching one file by PASV and RETR.

Without arguments it starts a wdmailtray (a release build is best:
WD_BINARY_DIR=build-release) in a temporary installation tree with a 1 MiB
file in the test account's home; with HOST PORT PATH it measures another
server (--user and --password give its login). Every client process logs in
once (not timed) and sets TYPE I; then all start together and each runs its
downloads, reading with recv_into into one buffer and checking each length.
Prints downloads per second and MiB per second. Traffic stays where HOST is.
With `--reference vsftpd` Debian's vsftpd serves the same file to anonymous
clients from a temporary configuration on a free loopback port (its default
passive ports); the two servers take turns within each of three rounds, each
run is printed with the load average it met, and the ratio of the medians
and every failed download are printed.

    WD_BINARY_DIR=build-release bench/ftp_retr.py [--clients 20] [--downloads 500] [--reference vsftpd]
    bench/ftp_retr.py 127.0.0.1 21 /pub/file.bin --user ftpuser --password secret
"""

import argparse
import multiprocessing
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402
import benchrounds  # noqa: E402

FILE_SIZE = 1 << 20


class Control:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=60)
        self.file = self.sock.makefile('rb')
        self.reply()

    def reply(self):
        line = self.file.readline()
        code = line[:3]
        # Multi-line replies end with the code and a blank.
        while line[3:4] == b'-' or line[:3] != code:
            line = self.file.readline()
            if not line:
                raise EOFError('control connection closed')
        return line.decode('latin-1').rstrip('\r\n')

    def command(self, text, expect):
        self.sock.sendall(text.encode() + b'\r\n')
        r = self.reply()
        if not r.startswith(expect):
            raise RuntimeError('%s: %s' % (text.split()[0], r))
        return r


def client(host, port, path, user, password, downloads, size, start, results):
    try:
        c = Control(host, port)
        # An anonymous login may be complete after USER (230).
        if c.command('USER ' + user, ('2', '3')).startswith('3'):
            c.command('PASS ' + password, '2')
        c.command('TYPE I', '200')
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        start.wait()
        done = 0
        for _ in range(downloads):
            r = c.command('PASV', '227')
            n = [int(x) for x in re.search(r'(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)', r).groups()]
            data = socket.create_connection(('.'.join(map(str, n[:4])), n[4] * 256 + n[5]), timeout=60)
            c.command('RETR ' + path, '1')
            got = 0
            while True:
                k = data.recv_into(view)
                if k == 0:
                    break
                got += k
            data.close()
            c.reply()
            if got != size:
                raise RuntimeError('short download: %d of %d bytes' % (got, size))
            done += 1
        c.sock.sendall(b'QUIT\r\n')
        results.put((done, None))
    except Exception as e:  # reported by the parent
        results.put((0, repr(e)))


def run(host, port, path, user, password, size, args, name=''):
    """One run: answers (downloads per second, failures)."""
    start = multiprocessing.Barrier(args.clients + 1)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(host, port, path, user, password, args.downloads, size,
                                                          start, results))
             for _ in range(args.clients)]
    for p in procs:
        p.start()
    outcomes = []
    began = time.monotonic()
    try:
        # A client that never gets past its login must not hold the run for ever.
        start.wait(timeout=60)
        began = time.monotonic()
        deadline = began + args.timeout
        for _ in procs:
            outcomes.append(results.get(timeout=max(1, deadline - time.monotonic())))
    except threading.BrokenBarrierError:
        outcomes.append((0, 'not every client logged in within 60 s'))
    except queue.Empty:
        outcomes.append((0, 'not every client finished within %d s' % args.timeout))
    elapsed = time.monotonic() - began
    for p in procs:
        p.join(5)
        if p.is_alive():
            p.kill()
            p.join()
    done = sum(d for d, _ in outcomes)
    errors = [e for _, e in outcomes if e]
    print('%-9s %d downloads of %d bytes by %d clients in %.2f s: %.0f downloads/s, %.0f MiB/s%s'
          % (name, done, size, args.clients, elapsed, done / elapsed, done * size / elapsed / (1 << 20),
             '; %d clients failed, first: %s' % (len(errors), errors[0]) if errors else ''))
    return done / elapsed, len(errors)


class Wendrake:
    name = 'wendrake'

    def __init__(self, args):
        self.server = wdharness.WdServer()
        benchrounds.one_client_address(self.server)
        self.server.config('wdftp.txt', 'MAXSERVERS', str(args.clients + 8))
        self.server.start()
        with open(self.server.path('home', wdharness.TEST_USER, 'bench.bin'), 'wb') as f:
            f.write(os.urandom(FILE_SIZE))
        self.target = ('127.0.0.1', self.server.ports['ftp'], 'bench.bin', wdharness.TEST_USER,
                       wdharness.TEST_PASSWORD)

    def close(self):
        self.server.close()


class Vsftpd:
    """Debian's vsftpd: anonymous downloads from a temporary root."""
    name = 'vsftpd'

    def __init__(self, args):
        binary = benchrounds.reference_binary('vsftpd', 'vsftpd')
        self.dir = tempfile.mkdtemp(prefix='wdbench-vsftpd-')
        os.chmod(self.dir, 0o755)
        root = os.path.join(self.dir, 'root')
        empty = os.path.join(self.dir, 'empty')
        os.makedirs(root)
        os.makedirs(empty)
        with open(os.path.join(root, 'bench.bin'), 'wb') as f:
            f.write(os.urandom(FILE_SIZE))
        os.chmod(os.path.join(root, 'bench.bin'), 0o644)
        port = wdharness.free_port()
        conf = os.path.join(self.dir, 'vsftpd.conf')
        with open(conf, 'w') as f:
            f.write('\n'.join([
                'listen=YES', 'listen_ipv6=NO', 'listen_address=127.0.0.1', 'listen_port=%d' % port,
                'background=NO', 'anonymous_enable=YES', 'no_anon_password=YES', 'local_enable=NO',
                'anon_root=%s' % root, 'secure_chroot_dir=%s' % empty, 'pasv_enable=YES',
                'max_clients=%d' % (args.clients + 8), 'max_per_ip=0', 'xferlog_enable=NO',
                'vsftpd_log_file=%s/vsftpd.log' % self.dir, 'seccomp_sandbox=NO', 'use_sendfile=YES', '']))
        self.proc = subprocess.Popen([binary, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wdharness.wait_for(lambda: wdharness.port_accepts(port)):
            self.close()
            raise SystemExit('vsftpd did not start')
        self.target = ('127.0.0.1', port, '/bench.bin', 'anonymous', 'bench@example.org')

    def close(self):
        benchrounds.stop_reference(self.proc, self.dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('target', nargs='*', help='HOST PORT PATH of another server')
    parser.add_argument('--clients', type=int, default=20)
    parser.add_argument('--downloads', type=int, default=500)
    parser.add_argument('--user', default='anonymous')
    parser.add_argument('--password', default='bench@example.org')
    parser.add_argument('--size', type=int, default=FILE_SIZE, help='the file size of another server')
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--timeout', type=int, default=900, help='seconds one run may take')
    parser.add_argument('--reference', choices=['vsftpd'])
    args = parser.parse_args()
    if args.target:
        if len(args.target) != 3:
            parser.error('give HOST PORT PATH')
        host, port, path = args.target
        return 1 if run(host, int(port), path, args.user, args.password, args.size, args)[1] else 0
    servers = []
    failures = 0
    rounds = benchrounds.Rounds()
    try:
        servers.append(Wendrake(args))
        if args.reference == 'vsftpd':
            servers.append(Vsftpd(args))
        for _ in range(args.runs):
            for s in servers:  # the servers take turns
                rate, failed = run(*s.target, FILE_SIZE, args, s.name)
                failures += failed if s.name == 'wendrake' else 0
                rounds.run(s.name, 'RETR of 1 MiB, %d clients x %d' % (args.clients, args.downloads), lambda: rate)
    finally:
        for s in servers:
            s.close()
    rounds.report('downloads/s')
    print('wendrake failures over %d runs: %d' % (args.runs, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
