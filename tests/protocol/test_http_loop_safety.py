"""The web server's loops against clients that try to crash, hold or fill
it: program requests cut and reset at every stage, a port whose every place
is held by idle connections when a burst arrives, request bodies too large
for the server to keep."""

import base64
import http.client
import os
import random
import signal
import socket
import struct
import threading
import time
import unittest

from test_http_event_loops import read_to_end
from test_proxy_forward import Backend
from test_web_hostile import connect_from, get_page, read_answer
from wdharness import TEST_PASSWORD, TEST_USER, WdServer, port_accepts, wait_for

PAGE = b'<html>served</html>\n'

COUNT_SH = b'''#!/bin/sh
printf "Content-Type: text/plain\\r\\n\\r\\n"
wc -c
'''


def reset(s):
    """Closes with a reset instead of a clean end."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    except OSError:
        pass
    s.close()


def mutated_post(rng, port, source):
    """One program request of a random shape, cut and reset at a random point."""
    s = connect_from(source, port, timeout=5)
    if s is None:
        return
    try:
        size = rng.choice([0, 1, 100, 8191, 70000])
        sent = rng.choice([0, size // 2, size, size + 10])
        head = b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\n'
        if rng.random() < 0.3:
            head += b'Expect: 100-continue\r\n'
        if rng.random() < 0.1:
            head += b'Transfer-Encoding: chunked\r\n'
        head += b'Content-Length: %d\r\n\r\n' % size
        s.sendall(head + b'x' * sent)
        stage = rng.random()
        if stage < 0.4:
            s.recv(rng.choice([1, 100, 4096]))
    except OSError:
        pass
    finally:
        reset(s)


def program_server(*settings):
    """A server with the body-counting program in its cgi-bin."""
    server = WdServer()
    os.makedirs(server.path('cgi-bin'), exist_ok=True)
    with open(server.path('cgi-bin', 'count.sh'), 'wb') as f:
        f.write(COUNT_SH)
    os.chmod(server.path('cgi-bin', 'count.sh'), 0o755)
    with open(server.path('inetpub', 'page.html'), 'wb') as f:
        f.write(PAGE)
    server.config('wdweb.txt', 'PEERSHARE', '100')
    for key, value in settings:
        server.config('wdweb.txt', key, value)
    server.start()
    return server


def upload(port, source, size, sent=None, expect=False):
    """A program request whose head promises `size` body bytes, of which
    `sent` (all by default) are sent, with `expect` only once the server
    said to go on; the connection."""
    s = connect_from(source, port, timeout=20)
    s.sendall(b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n'
              % (size, b'Expect: 100-continue\r\n' if expect else b''))
    if expect:
        assert s.recv(25) == b'HTTP/1.1 100 Continue\r\n\r\n'
    s.sendall(b'x' * (size if sent is None else sent))
    return s


class ResetPrograms(unittest.TestCase):
    def test_program_requests_reset_at_every_stage_leave_the_server_up(self):
        server = program_server()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        port = server.ports['http']
        stop = time.monotonic() + 25
        done = []

        def client(n):
            rng = random.Random(n)
            count = 0
            while time.monotonic() < stop and count < 250 and server.running():
                mutated_post(rng, port, '127.0.3.%d' % (n + 1))
                count += 1
            done.append(count)

        workers = [threading.Thread(target=client, args=(n,)) for n in range(12)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertTrue(server.running(), 'the server died after %d requests' % sum(done))
        self.assertTrue(wait_for(lambda: get_page(port) == (200, PAGE), 30))


class BodyLimits(unittest.TestCase):
    def test_bodies_are_bounded_from_their_head_and_by_address(self):
        server = program_server(('HTTPBODYLIMIT', '1'))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        port = server.ports['http']
        mib = 1024 * 1024
        # Refused before any of it is sent.
        with upload(port, '127.0.6.1', 50000000000, 0) as s:
            head, _ = read_answer(s)
        self.assertTrue(head.startswith(b'HTTP/1.1 413'), head)
        # Also when the client's end is shut behind the head.
        with upload(port, '127.0.6.1', 50000000000, 0) as s:
            s.shutdown(socket.SHUT_WR)
            head, _ = read_answer(s)
        self.assertTrue(head.startswith(b'HTTP/1.1 413'), head)
        # At the limit it is taken in whole.
        with upload(port, '127.0.6.1', mib) as s:
            head, body = read_to_end(s).split(b'\r\n\r\n', 1)
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        self.assertEqual(body.strip(), str(mib).encode())
        # Unfinished bodies of one address: four of the limit at most.
        stalled = [upload(port, '127.0.6.2', mib, 1000, expect=True) for _ in range(4)]
        self.addCleanup(lambda: [s.close() for s in stalled])
        with upload(port, '127.0.6.2', mib, 0) as s:
            head, _ = read_answer(s)
        self.assertTrue(head.startswith(b'HTTP/1.1 503'), head)
        # Another address is not held by them, and theirs is given back
        # when they go.
        with upload(port, '127.0.6.3', mib) as s:
            self.assertTrue(read_to_end(s).startswith(b'HTTP/1.1 200'))
        for s in stalled:
            reset(s)

        def served_again():
            with upload(port, '127.0.6.2', mib) as s:
                return read_to_end(s).startswith(b'HTTP/1.1 200')
        self.assertTrue(wait_for(served_again, 30))


BIG_SH = b'''#!/bin/sh
printf "Content-Type: application/octet-stream\\r\\n\\r\\n"
head -c 4000000 /dev/zero
'''


def held_tree(server):
    """A small program (count.sh), a 4 MB one (big.sh), an upload folder
    and a password page (/private/p.html) for the test account, and one
    address allowed the whole pool."""
    os.makedirs(server.path('cgi-bin'), exist_ok=True)
    for name, text in (('count.sh', COUNT_SH), ('big.sh', BIG_SH)):
        with open(server.path('cgi-bin', name), 'wb') as f:
            f.write(text)
        os.chmod(server.path('cgi-bin', name), 0o755)
    for folder in ('upload', 'private'):
        os.makedirs(server.path('inetpub', folder), exist_ok=True)
    with open(server.path('inetpub', 'private', 'p.html'), 'wb') as f:
        f.write(PAGE)
    with open(server.path('data', 'wdweb.txt'), 'a') as f:
        f.write('\n<VDIR /upload>\nALLOW GET+HEAD+PUT+DELETE\nMAUTH %s\n</VDIR>\n'
                '<VDIR /private>\nAUTH %s\n</VDIR>\n' % (TEST_USER, TEST_USER))
    server.config('wdweb.txt', 'PEERSHARE', '100')


class HeldClients(unittest.TestCase):
    def test_stalled_uploads_and_unread_answers_hold_no_pool_thread(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        held_tree(server)
        # Longer than the test: a thread waiting on one of them would wait it out.
        server.config('wdweb.txt', 'HTTPTIMEOUT', '300')
        spool = os.path.join(server.tmp, 'spool')
        os.makedirs(spool)
        server.env['TMPDIR'] = spool
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        auth = b'Authorization: Basic %s\r\n' % base64.b64encode(
            ('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode())
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # More than the pool has threads of each: uploads stalled after 1 KB...
        for i in range(70):
            s = connect_from('127.0.7.1', port)
            s.sendall(b'PUT /upload/f%d.bin HTTP/1.1\r\nHost: x\r\n%sContent-Length: 300000\r\n\r\n' % (i, auth)
                      + b'x' * 1024)
            held.append(s)
        # ...and large answers nobody reads.
        for i in range(70):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind(('127.0.7.1', 0))
            s.connect(('127.0.0.1', port))
            s.sendall(b'GET /cgi-bin/big.sh HTTP/1.1\r\nHost: x\r\n\r\n')
            held.append(s)
        # Another address's program and password page are not held by them.
        for path, headers in (('/cgi-bin/count.sh', {}),
                              ('/private/p.html', {'Authorization': auth[15:-2].decode()})):
            with self.subTest(path=path):
                conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30, source_address=('127.0.7.2', 0))
                conn.request('GET', path, headers=headers)
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                response.read()
                conn.close()
        # Each unread answer is there whole once its client reads it.
        s = held[-1]
        s.settimeout(30)
        data = read_to_end(s)
        self.assertTrue(data.startswith(b'HTTP/1.1 200'), data[:40])
        self.assertEqual(len(data.partition(b'\r\n\r\n')[2]), 4000000)

    def test_script_page_reads_only_what_its_client_sent(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        os.makedirs(server.path('cgi-bin'), exist_ok=True)
        with open(server.path('cgi-bin', 'read.wds'), 'w') as f:
            f.write('read($one)\nwrite(one [$one] $_ERRNO)\nread($two)\nwrite(two [$two] $_ERRNO)\n')
        server.config('wdweb.txt', 'HTTPTIMEOUT', '300')
        server.start()
        self.addCleanup(server.stop)
        head = b'GET /cgi-bin/read.wds HTTP/1.0\r\n\r\n'
        # A line not there whole is a read that timed out: the page ends
        # at once and closes, never waiting the connection's time-out.
        for sent, page in ((b'hello\nworld\n', b'one [hello\n] 0two [world\n] 0'),
                           (b'hello\nwor', b'one [hello\n] 0'),
                           (b'', b'')):
            with self.subTest(sent=sent):
                with socket.create_connection(('127.0.0.1', server.ports['http']), timeout=60) as s:
                    s.sendall(head + sent)
                    reply = read_to_end(s)
                # The page writes its own blank line (here none) and body.
                self.assertTrue(reply.startswith(b'HTTP/1.0 200'), reply[:40])
                self.assertEqual(reply.partition(b'Connection: close\r\n')[2], page)


HOLD_SH = b'''#!/bin/sh
touch started.$$
while [ ! -e release ]; do sleep 0.1; done
printf "Content-Type: text/plain\\r\\n\\r\\nreleased\\n"
'''


class PoolShare(unittest.TestCase):
    def hold_programs(self, count, source):
        """A server where `count` requests from `source` ask for a program
        that runs until the file `release` appears, once the address's share
        of them has started: the server, its port, the connections, the
        release file and a count of the programs started."""
        server = program_server()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        hold = server.path('cgi-bin', 'hold.sh')
        with open(hold, 'wb') as f:
            f.write(HOLD_SH)
        os.chmod(hold, 0o755)
        release = server.path('cgi-bin', 'release')
        self.addCleanup(lambda: open(release, 'w').close())
        port = server.ports['http']
        waiting = []
        self.addCleanup(lambda: [s.close() for s in waiting])
        for _ in range(count):
            s = connect_from(source, port, timeout=60)
            s.sendall(b'GET /cgi-bin/hold.sh HTTP/1.0\r\n\r\n')
            waiting.append(s)
        started = lambda: sum(1 for n in os.listdir(server.path('cgi-bin')) if n.startswith('started.'))
        self.assertTrue(wait_for(lambda: started() >= 16, 60))
        return server, port, waiting, release, started

    def test_one_address_cannot_take_every_pool_thread(self):
        # More programs that do not end than the pool has threads.
        server, port, waiting, release, started = self.hold_programs(70, '127.0.7.5')
        with upload(port, '127.0.7.6', 5) as s:
            answer = read_to_end(s)
        self.assertTrue(answer.startswith(b'HTTP/1.1 200'), answer[:40])
        # The address's own requests all run in their turn.
        open(release, 'w').close()
        for s in waiting:
            self.assertTrue(read_to_end(s).endswith(b'released\n'))

    def test_queued_requests_of_clients_gone_start_no_program(self):
        # The address's share runs; eight wait behind it, and every client goes.
        server, port, waiting, release, started = self.hold_programs(24, '127.0.7.8')
        running = started()
        for s in waiting:
            s.close()
        open(release, 'w').close()
        # The address's next request waits behind those eight; a program
        # started for one of them would show within moments.
        with upload(port, '127.0.7.8', 5) as s:
            self.assertTrue(read_to_end(s).startswith(b'HTTP/1.1 200'))
        self.assertFalse(wait_for(lambda: started() > running, 5))

    def test_requests_queued_at_the_stop_start_no_program(self):
        # The address's share runs; the rest wait behind it.
        server, port, waiting, release, started = self.hold_programs(24, '127.0.7.7')
        running = started()
        server.proc.send_signal(signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not port_accepts(port), 60))
        open(release, 'w').close()
        server.proc.wait(120)
        self.assertEqual(started(), running)


class Tunnels(unittest.TestCase):
    def test_open_tunnels_hold_no_pool_thread(self):
        echo = Backend('echo')
        self.addCleanup(echo.close)
        server = program_server(('PROXYPERMIT', '127.0.0.1'), ('SYMBOL /=PROXYTARGET', '127.0.0.1'),
                                ('SYMBOL /=CONNECTPORTS', str(echo.port)))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        port = server.ports['http']
        tunnels = []
        self.addCleanup(lambda: [t.close() for t in tunnels])
        # More open and quiet than the pool has threads.
        for _ in range(70):
            t = connect_from('127.0.0.1', port, timeout=30)
            t.sendall(b'CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n' % echo.port)
            tunnels.append(t)
        for t in tunnels:
            head, _ = read_answer(t)
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        with upload(port, '127.0.0.1', 5) as s:
            self.assertTrue(read_to_end(s).startswith(b'HTTP/1.1 200'))
        # Each still carries bytes both ways, and its end.
        for t in (tunnels[0], tunnels[-1]):
            t.sendall(b'ping' * 10000)
            t.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(t), b'ping' * 10000)


class FullPort(unittest.TestCase):
    def test_burst_on_a_port_held_by_idle_connections_leaves_it_working(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        with open(server.path('inetpub', 'page.html'), 'wb') as f:
            f.write(PAGE)
        server.config('wdweb.txt', 'MAXSERVERS', '16')
        server.config('wdweb.txt', 'PEERSHARE', '100')
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for i in range(15):
            s = connect_from('127.0.4.%d' % (i + 1), port)
            s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertEqual(read_answer(s)[1], PAGE)
            held.append(s)
        for round in range(3):
            # All at once: the newcomers are accepted in one pass while
            # idle ones are closed to make room.
            burst = [connect_from('127.0.5.%d' % (i + 1), port) for i in range(12)]
            held.extend(b for b in burst if b is not None)
            for b in burst:
                if b is not None:
                    b.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            for b in burst:
                if b is not None:
                    try:
                        read_answer(b)
                    except OSError:
                        pass
        for s in held:
            s.close()
        held.clear()
        # Once they are gone the port serves again, and the program stops.
        self.assertTrue(wait_for(lambda: get_page(port) == (200, PAGE), 30))
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_end(20), 0)


if __name__ == '__main__':
    unittest.main()
