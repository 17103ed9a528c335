#!/usr/bin/env python3
"""FTP download rate: many clients fetching one file by PASV and RETR.

Without arguments it starts a wdmailtray (a release build is best:
WD_BINARY_DIR=build-release) in a temporary installation tree with a 1 MiB
file in the test account's home; with HOST PORT PATH it measures another
server (--user and --password give its login). Every client process logs in
once (not timed) and sets TYPE I; then all start together and each runs its
downloads, reading with recv_into into one buffer and checking each length.
Prints downloads per second and MiB per second. Traffic stays where HOST is.

    WD_BINARY_DIR=build-release bench/ftp_retr.py [--clients 20] [--downloads 500]
    bench/ftp_retr.py 127.0.0.1 21 /pub/file.bin --user ftpuser --password secret
"""

import argparse
import multiprocessing
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'protocol'))
os.environ.setdefault('WD_BINARY_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build-release'))

import wdharness  # noqa: E402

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
        c.command('USER ' + user, '3')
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


def run(host, port, path, user, password, size, args):
    start = multiprocessing.Barrier(args.clients + 1)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(host, port, path, user, password, args.downloads, size,
                                                          start, results))
             for _ in range(args.clients)]
    for p in procs:
        p.start()
    start.wait()
    began = time.monotonic()
    outcomes = [results.get() for _ in procs]
    elapsed = time.monotonic() - began
    for p in procs:
        p.join()
    done = sum(d for d, _ in outcomes)
    errors = [e for _, e in outcomes if e]
    print('downloads    %d of %d bytes by %d clients' % (done, size, args.clients))
    print('elapsed      %.2f s' % elapsed)
    print('rate         %.0f downloads/s' % (done / elapsed))
    print('throughput   %.0f MiB/s' % (done * size / elapsed / (1 << 20)))
    if errors:
        print('failures     %d clients, first: %s' % (len(errors), errors[0]))
    return 0 if not errors else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('target', nargs='*', help='HOST PORT PATH of another server')
    parser.add_argument('--clients', type=int, default=20)
    parser.add_argument('--downloads', type=int, default=500)
    parser.add_argument('--user', default='anonymous')
    parser.add_argument('--password', default='bench@example.org')
    parser.add_argument('--size', type=int, default=FILE_SIZE, help='the file size of another server')
    args = parser.parse_args()
    if args.target:
        if len(args.target) != 3:
            parser.error('give HOST PORT PATH')
        host, port, path = args.target
        return run(host, int(port), path, args.user, args.password, args.size, args)
    server = wdharness.WdServer()
    server.config('wdftp.txt', 'MAXSERVERS', str(args.clients + 8))
    with server:
        with open(server.path('home', wdharness.TEST_USER, 'bench.bin'), 'wb') as f:
            f.write(os.urandom(FILE_SIZE))
        return run('127.0.0.1', server.ports['ftp'], 'bench.bin', wdharness.TEST_USER, wdharness.TEST_PASSWORD,
                   FILE_SIZE, args)


if __name__ == '__main__':
    sys.exit(main())
