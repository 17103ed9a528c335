"""Mutated web requests in bulk against a real wdmailtray, for the bench
(bench/http_mutated.py) and its short protocol test.

`mutated_server()` prepares a tree: a body-counting CGI program, a script
page, an upload folder for the test account, a password page, static pages,
HTTPS on the admin port, the forwarding proxy open to loopback clients with
an origin on 127.0.0.2, and CONNECT allowed to an echo server. `Upstream`
runs that origin and echo server in a process of their own. `run_load()`
sends the mixed requests from several processes, each with a few threads
and its own loopback source addresses, checks now and then that the
server runs and answers a clean GET over HTTP and HTTPS, and answers what
was sent, what failed and any sanitizer report of the program's output.

Every request is drawn from a random generator seeded from --seed, the
process and the thread: the same seed sends the same requests.
"""

import asyncio
import base64
import collections
import glob
import multiprocessing
import os
import random
import re
import socket
import struct
import subprocess
import threading
import time

from test_http_loop_safety import held_tree
from test_https_event_loops import client_context, client_hello, fetch_page
from wdharness import TEST_PASSWORD, TEST_USER, WdServer, descriptor_links, free_port

PAGE = b'<html>served</html>\n'
BIG = bytes(range(256)) * 800  # 200 KiB of static page
# Bodies are slices of this; HTTPBODYLIMIT below is 4 MiB.
BLOB = b'b' * (5 << 20)
BODY_LIMIT_MB = 4
# A wait for an answer the server owes: generous, a slow sanitizer build under load.
ANSWER_SECONDS = 30

SANITIZER = re.compile(r'ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|'
                       r'ThreadSanitizer: |runtime error: |AddressSanitizer:DEADLYSIGNAL')


# --- the origin and echo server ---

def _upstream_main(pipe):
    async def echo(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except Exception:
            pass
        finally:
            writer.close()

    async def origin(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b'\r\n\r\n')
                lines = head.split(b'\r\n')
                parts = lines[0].split(b' ')
                length, close = 0, len(parts) < 3 or parts[2] != b'HTTP/1.1'
                for line in lines[1:]:
                    name, _, value = line.partition(b':')
                    name = name.strip().lower()
                    if name == b'content-length':
                        length = int(value.strip())
                    elif name == b'connection' and b'close' in value.lower():
                        close = True
                body = await reader.readexactly(length) if length else b''
                target = parts[1] if len(parts) > 1 else b''
                payload = b'origin %d\n' % len(body)
                if b'big' in target:
                    payload *= 30000
                writer.write(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(payload))
                if parts[0] != b'HEAD':
                    writer.write(payload)
                await writer.drain()
                if close:
                    break
        except Exception:
            pass
        finally:
            writer.close()

    async def main():
        e = await asyncio.start_server(echo, '127.0.0.1', 0, backlog=1024)
        o = await asyncio.start_server(origin, '127.0.0.2', 0, backlog=1024, limit=1 << 20)
        pipe.send((e.sockets[0].getsockname()[1], o.sockets[0].getsockname()[1]))
        try:
            await asyncio.get_running_loop().run_in_executor(None, pipe.recv)
        finally:
            e.close()
            o.close()

    try:
        asyncio.run(main())
    except (EOFError, KeyboardInterrupt):
        pass


class Upstream:
    """An echo server on 127.0.0.1 and an HTTP origin on 127.0.0.2 (a
    path with "big" in it gets a 300 KB answer), in a process of their own."""

    def __init__(self):
        ours, theirs = multiprocessing.Pipe()
        self.pipe = ours
        self.proc = multiprocessing.get_context('fork').Process(target=_upstream_main, args=(theirs,), daemon=True)
        self.proc.start()
        if not ours.poll(30):
            self.close()
            raise AssertionError('the upstream servers did not start')
        self.echo, self.origin = ours.recv()

    def close(self):
        try:
            self.pipe.send('stop')
        except OSError:
            pass
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


# --- the server's tree ---

def mutated_server(upstream, env=None):
    """A WdServer (not started) for the load; TMPDIR is its scratch "spool"."""
    server = WdServer(env=env)
    held_tree(server)
    with open(server.path('cgi-bin', 'page.wds'), 'wb') as f:
        f.write(b'keep\n')
    for name, data in (('page.html', PAGE), ('big.bin', BIG)):
        with open(server.path('inetpub', name), 'wb') as f:
            f.write(data)
    key, cert = server.path('data', 'server.key'), server.path('data', 'server.crt')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-days', '2', '-subj', '/CN=localhost', '-keyout', key, '-out', cert],
                   check=True, capture_output=True)
    server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
    server.config('wdweb.txt', 'PROXYPERMIT', '127.*')
    server.config('wdweb.txt', 'SYMBOL /=PROXYTARGET', '127.0.0.*')
    server.config('wdweb.txt', 'SYMBOL /=CONNECTPORTS', str(upstream.echo))
    server.config('wdweb.txt', 'HTTPBODYLIMIT', str(BODY_LIMIT_MB))
    spool = os.path.join(server.tmp, 'spool')
    os.makedirs(spool)
    server.env['TMPDIR'] = spool
    return server


# --- one process's requests ---

def reset(s):
    """Closes with a reset instead of a clean end."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass


def drain(s, seconds):
    """Reads until the server ends the connection or `seconds` pass; the
    first bytes read (at most 64 KiB kept) and whether the end came."""
    kept = b''
    deadline = time.monotonic() + seconds
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return kept, False
            s.settimeout(left)
            piece = s.recv(65536)
            if not piece:
                return kept, True
            if len(kept) < 65536:
                kept += piece
    except socket.timeout:
        return kept, False
    except OSError:
        return kept, True


def read_head(s, seconds=ANSWER_SECONDS):
    """An answer head (and what came behind it), b'' when none came."""
    data = b''
    s.settimeout(seconds)
    try:
        while b'\r\n\r\n' not in data and len(data) < 65536:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    return data


def chunks(rng):
    """A chunked body: well formed or broken in one of the ways a parser trips on."""
    good = b''.join(b'%x%s\r\n%s\r\n' % (n, rng.choice([b'', b';a=b', b' ;x']), b'c' * n)
                    for n in (rng.choice([1, 10, 4096, 70000]) for _ in range(rng.randint(1, 4))))
    good += b'0\r\n' + rng.choice([b'', b'X-Trailer: t\r\n']) + b'\r\n'
    return rng.choice([
        good, good, good[:rng.randint(0, len(good))],
        b'zz\r\nhello\r\n0\r\n\r\n', b'ffffffffffffffffffffffff\r\nxx\r\n', b'-1\r\nx\r\n0\r\n\r\n',
        b'5\r\nhelloXX0\r\n\r\n', b'0x10\r\n' + b'x' * 16 + b'\r\n0\r\n\r\n', b'7fffffff\r\n' + BLOB[:70000],
        b'5\r\nhello\r\n', b'\r\n\r\n', b'5 5\r\nhello\r\n0\r\n\r\n',
    ])


class Load:
    """The requests of one client process."""

    def __init__(self, setup, index):
        self.__dict__.update(setup)
        self.index = index
        self.context = client_context()
        self.lock = threading.Lock()
        self.sent = collections.Counter()
        self.outcomes = collections.Counter()
        self.good = 'Basic ' + base64.b64encode(('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode()).decode()
        self.bad = 'Basic ' + base64.b64encode(('%s:wrong' % TEST_USER).encode()).decode()
        self.heads = self.templates()

    def note(self, outcome):
        with self.lock:
            self.outcomes[outcome] += 1

    def source(self, rng):
        # Many addresses, none of them the clean checks' 127.0.0.1.
        return '127.%d.%d.%d' % (20 + self.index % 200, rng.randrange(16), rng.randrange(1, 255))

    def dial(self, rng, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(ANSWER_SECONDS)
        try:
            s.bind((self.source(rng), 0))
            s.connect(('127.0.0.1', port))
            return s
        except ConnectionRefusedError:
            # Nothing listens any more: the load stops.
            self.note('connect refused')
            self.stop.set()
        except OSError:
            self.note('connect failed')
        s.close()
        return None

    def open(self, rng, tls, port=None):
        s = self.dial(rng, port or (self.https if tls else self.http))
        if s is None:
            return None
        return self.handshake(s) if tls else s

    def handshake(self, s):
        """The TLS connection over `s`, or None (reset) when it failed."""
        try:
            return self.context.wrap_socket(s)
        except OSError:
            self.note('handshake failed')
            reset(s)
            return None

    def finish(self, s, rng, tls, owed=False):
        """Ends a connection at random: a reset, a half close and the rest
        of the answer, or a short read and a reset. `owed`: a whole answer
        is due, and is read to the server's end (counted when it never comes)."""
        r = rng.random()
        if owed or r < 0.3:
            if not tls:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            _, ended = drain(s, ANSWER_SECONDS if owed else 1 if tls else 5)
            if owed and not ended:
                self.note('answer not ended in %d s' % ANSWER_SECONDS)
            s.close()
        elif r < 0.65:
            reset(s)
        else:
            drain(s, rng.choice([0.01, 0.1, 0.5]))
            reset(s)

    # --- the kinds ---

    def pages(self, rng, s, tls):
        """Static pages, ranges, a password page, script pages, pipelined;
        the last asks for the end."""
        asks = []
        for _ in range(rng.randint(1, 4)):
            asks.append(rng.choice([
                b'GET /page.html HTTP/1.1\r\nHost: x\r\n',
                b'HEAD /page.html HTTP/1.1\r\nHost: x\r\n',
                b'GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=%d-%d,-5\r\n' % (rng.randrange(1000), 5000),
                b'GET /big.bin HTTP/1.1\r\nHost: x\r\n',
                b'GET /private/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n'
                % (self.good if rng.random() < 0.9 else self.bad).encode(),
                b'GET /cgi-bin/page.wds?a=%d HTTP/1.1\r\nHost: x\r\n' % rng.randrange(100),
                b'HEAD /cgi-bin/page.wds HTTP/1.1\r\nHost: x\r\n',
                b'GET /nothing/here HTTP/1.1\r\nHost: x\r\n',
            ]))
        s.sendall(b''.join(a + b'\r\n' for a in asks[:-1]) + asks[-1] + b'Connection: close\r\n\r\n')
        self.finish(s, rng, tls, owed=rng.random() < 0.7)

    def cgi_cut(self, rng, s, tls):
        """A program request cut at a random stage and reset."""
        size = rng.choice([1, 100, 8191, 70000, 300000])
        expect = rng.random() < 0.3
        head = (b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n'
                % (b'Expect: 100-continue\r\n' if expect else b'', size))
        stage = rng.random()
        if stage < 0.15:
            s.sendall(head[:rng.randrange(len(head))])
        elif stage < 0.85:
            s.sendall(head)
            if expect and rng.random() < 0.5:
                read_head(s, 5)
            s.sendall(BLOB[:rng.randrange(size)])
        else:
            # Whole: the program may start before the reset is seen.
            s.sendall(head + BLOB[:size])
            if rng.random() < 0.5:
                s.recv(rng.choice([1, 100, 4096]))
        reset(s)

    def cgi_run(self, rng, s, tls):
        """A program run to its end, or a large answer left half read."""
        if rng.random() < 0.15:
            s.sendall(b'GET /cgi-bin/big.sh HTTP/1.1\r\nHost: x\r\n\r\n')
            drain(s, rng.choice([0.01, 0.2, 1]))
            reset(s)
            return
        size = rng.choice([0, 10, 5000, 70000])
        s.sendall(b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n'
                  % size + BLOB[:size])
        data, _ = drain(s, ANSWER_SECONDS)
        if not data.startswith(b'HTTP/1.1 200') or not data.endswith(b'%d\n' % size):
            self.note('program run not answered whole')

    def chunked(self, rng, s, tls):
        target = rng.choice([b'/cgi-bin/count.sh', b'/page.html', b'/upload/c%d.bin' % rng.randrange(4),
                             b'http://127.0.0.2:%d/chunk' % self.origin])
        extra = rng.choice([b'', b'', b'Content-Length: 5\r\n', b'Transfer-Encoding: chunked\r\n',
                            b'Authorization: %s\r\n' % self.good.encode(), b'Expect: 100-continue\r\n'])
        coding = rng.choice([b'chunked', b'chunked', b'gzip, chunked', b'identity', b'CHUNKED', b'chunked;q=1'])
        s.sendall(b'%s %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n%s\r\n'
                  % (rng.choice([b'POST', b'PUT']), target, coding, extra) + chunks(rng))
        self.finish(s, rng, tls)

    def big_body(self, rng, s, tls):
        """64 KiB and more: a PUT with and without credentials, to a static
        page, to a program (cut short), and over the limit."""
        size = rng.choice([65536, 65537, 100000, 300000, 1 << 20, 3 << 20])
        kind = rng.randrange(5)
        if kind == 0:
            s.sendall(b'PUT /upload/f%d.bin HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n'
                      b'Content-Length: %d\r\n\r\n' % (rng.randrange(8), self.good.encode(), size) + BLOB[:size])
            if rng.random() < 0.3:
                # Gone while the file is written.
                reset(s)
                return
            data, _ = drain(s, ANSWER_SECONDS)
            if not data[:12] in (b'HTTP/1.1 200', b'HTTP/1.1 201', b'HTTP/1.1 204'):
                self.note('authenticated PUT not answered 2xx')
            s.close()
            return
        if kind == 1:
            head = b'PUT /upload/n.bin HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % size
        elif kind == 2:
            head = b'POST /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % size
        elif kind == 3:
            head = b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % size
            size -= rng.randint(1, 1000)
        else:
            head = (b'%s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: %d\r\n\r\n'
                    % (rng.choice([b'POST /cgi-bin/count.sh', b'PUT /upload/o.bin']), self.good.encode(),
                       (BODY_LIMIT_MB << 20) + rng.choice([1, 1 << 30, 50000000000])))
            size = rng.choice([0, 1000, 70000])
        s.sendall(head + BLOB[:size])
        self.finish(s, rng, tls)

    def expect(self, rng, s, tls):
        """Expect: 100-continue, answered by 100 or by the final answer."""
        size = rng.choice([0, 5, 70000, 300000])
        target, whole = rng.choice([
            (b'POST /cgi-bin/count.sh', False), (b'POST /cgi-bin/count.sh', False), (b'POST /cgi-bin/count.sh', True),
            (b'PUT /upload/e%d.bin' % rng.randrange(4), True), (b'PUT /upload/e.bin', False),
            (b'POST /page.html', False), (b'POST /cgi-bin/page.wds', True),
        ])
        auth = b'Authorization: %s\r\n' % self.good.encode() if rng.random() < 0.7 else b''
        version = rng.choice([b'HTTP/1.1', b'HTTP/1.1', b'HTTP/1.0'])
        value = rng.choice([b'100-continue', b'100-continue', b'100-Continue', b'200-ok'])
        s.sendall(b'%s %s\r\nHost: x\r\n%sExpect: %s\r\nConnection: close\r\nContent-Length: %d\r\n\r\n'
                  % (target, version, auth, value, size))
        # An HTTP/1.0 client does not wait for the interim answer.
        interim = b'' if version == b'HTTP/1.0' else read_head(s, rng.choice([0.2, 5]))
        if version == b'HTTP/1.1' and not interim.startswith(b'HTTP/1.1 100'):
            self.finish(s, rng, tls)
            return
        if whole:
            s.sendall(BLOB[:size])
            # An HTTP/1.0 request behind the upgrade's HTTP/1.1 one keeps the
            # connection open whatever its Connection line says.
            self.finish(s, rng, tls, owed=version == b'HTTP/1.1')
        else:
            s.sendall(BLOB[:rng.randrange(size + 1)])
            reset(s)

    def proxy(self, rng, s, tls):
        """Absolute-URI requests through the proxy, cut at random points."""
        asks = []
        for _ in range(rng.randint(1, 3)):
            url = rng.choice([
                b'http://127.0.0.2:%d/p?%d' % (self.origin, rng.randrange(1000)),
                b'http://127.0.0.2:%d/big' % self.origin,
                b'http://127.0.0.2:%d/' % self.closed,
                b'http://127.0.0.1:%d/page.html' % self.http,
                b'http://127.0.1.1:%d/' % self.origin,
                b'http://127.0.0.2:99999/', b'http:///', b'ftp://127.0.0.2/x',
            ])
            method = rng.choice([b'GET', b'GET', b'HEAD', b'POST'])
            size = rng.choice([0, 100, 70000]) if method == b'POST' else 0
            asks.append(b'%s %s HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: %d\r\n' % (method, url, size)
                        + b'\r\n' + BLOB[:size])
        asks[-1] = asks[-1].replace(b'\r\n\r\n', b'\r\nConnection: close\r\n\r\n', 1)
        data = b''.join(asks)
        cut = rng.random()
        if cut < 0.25:
            s.sendall(data[:rng.randrange(len(data))])
            reset(s)
            return
        s.sendall(data)
        if cut < 0.5:
            drain(s, rng.choice([0.01, 0.1, 0.5]))
            reset(s)
            return
        self.finish(s, rng, tls, owed=rng.random() < 0.5)

    def connect(self, rng, s, tls):
        """CONNECT to the echo server (and to refused and closed ports),
        bytes relayed, then a reset or an end."""
        target = rng.choice([b'127.0.0.1:%d' % self.echo] * 6 + [
            b'127.0.0.1:%d' % self.closed, b'127.0.0.1:%d' % self.http, b'127.0.1.1:%d' % self.echo,
            b'127.0.0.1', b'127.0.0.1:99999', b'[::1]:%d' % self.echo])
        early = rng.choice([b'', b'', b'early-bytes'])
        s.sendall(b'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (target, target) + early)
        if rng.random() < 0.1:
            reset(s)
            return
        head = read_head(s, 10)
        if not head.startswith(b'HTTP/1.1 200'):
            self.finish(s, rng, tls)
            return
        payload = BLOB[:rng.choice([1, 1000, 70000, 300000])]
        s.sendall(payload)
        if rng.random() < 0.5 and not tls:
            s.shutdown(socket.SHUT_WR)
            data, ended = drain(s, ANSWER_SECONDS)
            if not ended:
                self.note('tunnel not ended in %d s' % ANSWER_SECONDS)
            s.close()
        else:
            drain(s, rng.choice([0.01, 0.1]))
            reset(s)

    def templates(self):
        auth = self.good.encode()
        return [
            b'GET /page.html HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n',
            b'GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3,5-\r\nIf-Modified-Since: Sun, 06 Nov 1994 '
            b'08:49:37 GMT\r\n\r\n',
            b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello',
            b'GET http://127.0.0.2:%d/m HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n' % self.origin,
            b'CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n' % self.echo,
            b'PUT /upload/m.bin HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: 4\r\n\r\nabcd' % auth,
            b'HEAD /private/p.html HTTP/1.0\r\nAuthorization: %s\r\n\r\n' % auth,
            b'GET /cgi-bin/page.wds?x=1 HTTP/1.1\r\nHost: x\r\nCookie: a=b\r\n\r\n',
            b'OPTIONS * HTTP/1.1\r\nHost: x\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n',
            b'DELETE /upload/m.bin HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n' % auth,
        ]

    def mutated_head(self, rng):
        data = bytearray(rng.choice(self.heads))
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(10)
            at = rng.randint(0, len(data))
            if op == 0 and data:
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif op == 1:
                data[at:at] = rng.choice([
                    bytes(rng.randrange(256) for _ in range(rng.randint(1, 20))), b'\r\n', b'\n', b'\r', b':',
                    b' ', b'\0', b'%', b'%00', b'/..', b'\r\n\r\n', b'Content-Length: 99999999999\r\n',
                    b'Content-Length: -1\r\n', b'Transfer-Encoding: chunked\r\n', b'Expect: 100-continue\r\n',
                    b'Content-Length: 5\r\nContent-Length: 6\r\n', b'\r\n folded\r\n', b'Host: a\r\nHost: b\r\n'])
            elif op == 2 and data:
                del data[at:at + rng.randint(1, 30)]
            elif op == 3:
                del data[rng.randint(0, len(data)):]
            elif op == 4:
                data[at:at] = b'X-Long: ' + b'a' * rng.choice([1000, 8192, 70000]) + b'\r\n'
            elif op == 5:
                end = data.find(b' ')
                data[:max(end, 0)] = rng.choice([b'G\0T', b'get', b'BREW', b'A' * 300, b'', b'PUT\tX'])
            elif op == 6:
                data = data.replace(b'HTTP/1.1', rng.choice([b'HTTP/9.9', b'HTTP/1.1x', b'HTTP/', b'HTTP/1.10000000000',
                                                             b'HTTP/0.9', b'http/1.1', b'']), 1)
            elif op == 7:
                data += rng.choice(self.heads) * rng.randint(1, 5)
            elif op == 8:
                data[at:at] = b''.join(b'X-H%d: v\r\n' % i for i in range(rng.choice([50, 200, 1000])))
            else:
                data[at:at] = b'/%s' % (b'../' * rng.randint(1, 50))
        return bytes(data)

    def mutated(self, rng, s, tls):
        s.sendall(self.mutated_head(rng))
        self.finish(s, rng, tls)

    def tls_garbage(self, rng):
        """Cut handshakes and ClientHellos that are no such thing."""
        s = self.dial(rng, self.https)
        if s is None:
            return
        hello = bytearray(self.hello)
        kind = rng.randrange(6)
        if kind == 0:
            data = bytes(hello[:rng.randrange(len(hello))])
        elif kind == 1:
            for _ in range(rng.randint(1, 8)):
                hello[rng.randrange(len(hello))] = rng.randrange(256)
            data = bytes(hello)
        elif kind == 2:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 600)))
        elif kind == 3:
            data = b'\x16\x03\x01\xff\xff' + bytes(hello[5:])
        elif kind == 4:
            data = b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n'
        else:
            data = bytes(hello) + bytes(hello)
        try:
            s.sendall(data)
            drain(s, rng.choice([0, 0.05, 0.5, 5]))
        except OSError:
            pass
        reset(s)

    def upgraded(self, rng):
        """A connection upgraded to TLS on the plain port, then one of the kinds."""
        s = self.open(rng, False)
        if s is None:
            return None
        s.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n')
        head = read_head(s, ANSWER_SECONDS)
        if not head.startswith(b'HTTP/1.1 101'):
            self.note('upgrade not answered 101')
            reset(s)
            return None
        if rng.random() < 0.2:
            s.sendall(self.hello[:rng.randrange(len(self.hello))])
            reset(s)
            return None
        return self.handshake(s)

    KINDS = [('pages', 6), ('cgi_cut', 14), ('cgi_run', 2), ('chunked', 9), ('big_body', 9), ('expect', 8),
             ('proxy', 11), ('connect', 6), ('mutated', 26), ('tls_garbage', 5), ('upgraded', 2)]

    def one(self, rng):
        kind = rng.choices([k for k, _ in self.KINDS], [w for _, w in self.KINDS])[0]
        if kind == 'tls_garbage':
            name = 'https cut or garbage handshake'
            self.count(name)
            self.tls_garbage(rng)
            return
        tls = rng.random() < 0.2
        if kind == 'upgraded':
            kind = rng.choice(['pages', 'mutated', 'proxy', 'expect'])
            name, tls = 'upgraded ' + kind, True
            self.count(name)
            s = self.upgraded(rng)
        else:
            name = ('https ' if tls else '') + kind
            self.count(name)
            s = self.open(rng, tls)
        if s is None:
            return
        began = time.monotonic()
        try:
            getattr(self, kind)(rng, s, tls)
        except OSError:
            reset(s)
        finally:
            s.close()
        if time.monotonic() - began > 3:
            self.note('over 3 s: ' + name)

    def count(self, name):
        with self.lock:
            self.sent[name] += 1


def _client_process(setup, index, threads, share, seed, deadline, stop, progress, results):
    load = Load(setup, index)
    load.stop = stop

    def run(t, count):
        rng = random.Random('%s-%d-%d' % (seed, index, t))
        for _ in range(count):
            if stop.is_set() or time.monotonic() > deadline:
                break
            load.one(rng)
            progress[index * threads + t] += 1

    workers = [threading.Thread(target=run, args=(t, share // threads + (t < share % threads)))
               for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    results.put((dict(load.sent), dict(load.outcomes)))


# --- the run ---

def clean_get(port, tls):
    """(status, body) of GET /page.html from 127.0.0.1, or the error's text."""
    return fetch_page(port, client_context() if tls else None, timeout=60)


def sanitizer_report(text):
    """The first sanitizer report of the program's output (some lines of
    it), or ''."""
    m = SANITIZER.search(text)
    if not m:
        return ''
    start = text.rfind('\n', 0, max(0, m.start() - 200)) + 1
    return '\n'.join(text[start:].splitlines()[:60])


def programs_run(server):
    """Requests the access log shows answered 200 by a CGI program."""
    count = 0
    for path in glob.glob(server.path('logs', 'web*.log')):
        if path.endswith('-debug.log'):
            continue
        with open(path, 'rb') as f:
            for line in f:
                if re.search(rb'"[A-Z]+ /cgi-bin/[a-z]+\.sh[^"]*", 200,', line):
                    count += 1
    return count


def descriptors(pid):
    """The program's sockets and spooled bodies (the open roots each thread
    keeps are left out: they grow with the threads, not with the clients);
    -1 once it is gone or when its descriptors are closed to us."""
    links = descriptor_links(pid)
    if links is None:
        return -1
    return sum(1 for link in links if link.startswith('socket:') or link.endswith('(deleted)') or '/spool/' in link)


class Result:
    def __init__(self):
        self.sent = collections.Counter()
        self.outcomes = collections.Counter()
        self.failures = []  # what makes the run fail
        self.report = ''
        self.seconds = 0.0
        self.checks = 0
        self.programs = 0
        self.descriptors = (0, 0)  # the program's, before the load and once it settled

    @property
    def total(self):
        return sum(self.sent.values())

    def summary(self):
        lines = ['%d requests in %.1f s (%.0f a second), %d of them ran a program to its answer; '
                 '%d clean checks (HTTP and HTTPS)'
                 % (self.total, self.seconds, self.total / max(self.seconds, 0.001), self.programs, self.checks)]
        for name, n in sorted(self.sent.items(), key=lambda kv: -kv[1]):
            lines.append('  %-34s %8d' % (name, n))
        lines.append('  sockets and spooled bodies of the program: %d before the load, %d after it'
                     % self.descriptors)
        for name, n in sorted(self.outcomes.items()):
            lines.append('  client saw: %-25s %8d' % (name, n))
        lines.append('server ' + ('FAILED:\n  ' + '\n  '.join(self.failures) if self.failures
                                  else 'survived, answered every clean request, no sanitizer report'))
        if self.report:
            lines.append(self.report)
        return '\n'.join(lines)


def run_load(server, upstream, requests, duration=0, processes=4, threads=4, seed=1, check_every=10,
             say=None):
    """Sends `requests` mutated requests (or stops after `duration` seconds)
    to the started `server`; checks it every `check_every` seconds and at
    the end. Answers a Result; the server is left running if it survived."""
    result = Result()
    setup = {'http': server.ports['http'], 'https': server.ports['admin'], 'echo': upstream.echo,
             'origin': upstream.origin, 'closed': free_port(), 'hello': client_hello()}
    pid = server.proc.pid

    def ended(when):
        if not any(f.startswith('the program ended') for f in result.failures):
            result.failures.append('the program ended %s (status %s)' % (when, server.proc.returncode))

    def check(when):
        result.checks += 1
        if not server.running():
            ended(when)
            report = sanitizer_report(server.read_output())
            if report and not result.report:
                result.report = report
            return False
        for tls in (False, True):
            got = clean_get(setup['https'] if tls else setup['http'], tls)
            if got != (200, PAGE):
                result.failures.append('clean %s GET %s: %r' % ('HTTPS' if tls else 'HTTP', when, got))
        report = sanitizer_report(server.read_output())
        if report and not result.report:
            result.failures.append('sanitizer report %s' % when)
            result.report = report
        return not result.failures

    check('before the load')
    baseline = descriptors(pid)
    context = multiprocessing.get_context('fork')
    stop = context.Event()
    progress = context.RawArray('q', processes * threads)
    results = context.Queue()
    began = time.monotonic()
    deadline = began + duration if duration else began + 10 ** 9
    clients = [context.Process(target=_client_process,
                               args=(setup, i, threads, requests // processes + (i < requests % processes), seed,
                                     deadline, stop, progress, results), daemon=True)
               for i in range(processes)]
    for c in clients:
        c.start()
    gathered = []
    try:
        next_check = time.monotonic() + check_every
        while len(gathered) < len(clients):
            try:
                gathered.append(results.get(timeout=1))
            except Exception:
                pass
            if not server.running() and not stop.is_set():
                # Requests to a dead program would only count refusals.
                ended('after %.0f s' % (time.monotonic() - began))
                stop.set()
            if time.monotonic() >= next_check:
                ok = check('after %.0f s' % (time.monotonic() - began))
                if say:
                    done = sum(progress)
                    say('%6.0f s: %d requests (%.0f a second), %d sockets and spooled bodies, %d threads%s'
                        % (time.monotonic() - began, done, done / (time.monotonic() - began), descriptors(pid),
                           len(os.listdir('/proc/%d/task' % pid)) if server.running() else 0,
                           '' if ok else '; ' + result.failures[-1]))
                if not ok:
                    stop.set()
                next_check = time.monotonic() + check_every
            if all(not c.is_alive() for c in clients) and results.empty():
                break
    finally:
        stop.set()
        for c in clients:
            c.join(ANSWER_SECONDS * 3)
            if c.is_alive():
                c.kill()
                c.join()
    result.seconds = time.monotonic() - began
    for sent, outcomes in gathered:
        result.sent.update(sent)
        result.outcomes.update(outcomes)
    if result.outcomes['connect refused'] and server.running():
        result.failures.append('%d connections refused by the running program' % result.outcomes['connect refused'])
    if len(gathered) < len(clients):
        result.failures.append('%d client processes gave no result' % (len(clients) - len(gathered)))
    check('by the end of the load')
    result.programs = programs_run(server)
    # Every connection of the load ends: the program gives its descriptors back.
    if server.running():
        settled = lambda: descriptors(pid) <= baseline + 20
        deadline = time.monotonic() + 60
        while not settled() and time.monotonic() < deadline:
            time.sleep(0.5)
        result.descriptors = (baseline, descriptors(pid))
        if not settled():
            result.failures.append('%d sockets and spooled bodies open a minute after the load (%d before it)'
                                   % (descriptors(pid), baseline))
    return result


def stop_server(server, result):
    """Stops the program and adds what its end showed (exit status, a
    report written as it ended) to `result`."""
    try:
        server.stop()
    except AssertionError as e:
        result.failures.append('the program did not end cleanly: %s' % str(e).splitlines()[0])
    report = sanitizer_report(server.read_output())
    if report and not result.report:
        result.failures.append('sanitizer report at the end')
        result.report = report
