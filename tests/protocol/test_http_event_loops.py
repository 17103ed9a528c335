"""The web server's connections under load and under hostile clients: many
clients at once with and without keep-alive, requests sent with the
client's end of the connection already shut, heads dripped from many
addresses, thousands of connections opened at once, password guesses that
earn a penalty, HEAD on a script page, and the absolute form of a target
naming the server itself."""

import base64
import hashlib
import http.client
import os
import socket
import threading
import time
import unittest

from test_web_hostile import closed_by_server, connect_from, get_page, read_answer
from wdharness import TEST_USER, WdServer, wait_for

PAGE = b'<html>served</html>\n'


class EventLoops(unittest.TestCase):
    """One server on the bundled tree for the load and hostile-client cases."""

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        with open(cls.server.path('inetpub', 'page.html'), 'wb') as f:
            f.write(PAGE)
        cls.server.start()
        cls.port = cls.server.ports['http']

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def threads(self):
        return len(os.listdir('/proc/%d/task' % self.server.proc.pid))

    def test_every_request_answered_with_and_without_keep_alive(self):
        failures = []

        def client(keepalive, count):
            conn = None
            for _ in range(count):
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
                    conn.request('GET', '/page.html', headers={} if keepalive else {'Connection': 'close'})
                    response = conn.getresponse()
                    if (response.status, response.read()) != (200, PAGE):
                        failures.append(response.status)
                except (OSError, http.client.HTTPException) as e:
                    failures.append(repr(e))
                    conn = None
                if not keepalive and conn is not None:
                    conn.close()
                    conn = None
            if conn is not None:
                conn.close()

        workers = [threading.Thread(target=client, args=(i % 2 == 0, 150)) for i in range(16)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(failures, [])

    def test_half_closed_requests_are_answered_and_end(self):
        sockets = []
        for a in range(4):
            for _ in range(16):
                s = connect_from('127.0.0.%d' % (20 + a), self.port)
                self.assertIsNotNone(s)
                s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
                s.shutdown(socket.SHUT_WR)
                sockets.append(s)
        for s in sockets:
            with s:
                head, body = read_answer(s)
                self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
                self.assertEqual(body, PAGE)
                # The answer is out: the connection ends with it.
                self.assertTrue(closed_by_server(s, 5))
        self.assertEqual(get_page(self.port), (200, PAGE))

    def test_dripping_heads_from_many_addresses_hold_no_thread(self):
        self.assertEqual(get_page(self.port), (200, PAGE))
        before = self.threads()
        dripping = []
        self.addCleanup(lambda: [s.close() for s in dripping])
        # Five from each of 60 addresses: more than the old 64 places.
        for a in range(60):
            for _ in range(5):
                s = connect_from('127.0.1.%d' % (a + 1), self.port)
                if s is not None:
                    s.sendall(b'GET /page.html HTTP/1.1\r\n')
                    dripping.append(s)
        self.assertEqual(len(dripping), 300)
        served = 0
        most = 0
        for _ in range(20):
            for s in dripping:
                try:
                    s.sendall(b'X-Drip: 1\r\n')
                except OSError:
                    pass
            most = max(most, self.threads())
            if get_page(self.port) == (200, PAGE):
                served += 1
        self.assertEqual(served, 20)
        # A thread a begun head would be hundreds more.
        self.assertLess(most - before, 10)

    def test_thousands_of_connections_at_once_are_all_served(self):
        opened = []
        self.addCleanup(lambda: [s.close() for s in opened])
        for i in range(2000):
            s = connect_from('127.0.2.%d' % (i % 50 + 1), self.port)
            self.assertIsNotNone(s)
            opened.append(s)
        for s in opened:
            s.sendall(b'GET /page.html HTTP/1.0\r\n\r\n')
        for s in opened:
            head, body = read_answer(s)
            self.assertTrue(head.startswith(b'HTTP/1.0 200'), head[:40])
            self.assertEqual(body, PAGE)

    def test_absolute_form_naming_this_server_is_its_path(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            s.sendall(b'GET http://127.0.0.1:%d/page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' % self.port)
            head, body = read_answer(s)
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        self.assertEqual(body, PAGE)
        # Another server's resources are not ours to serve to a client that
        # may not use the proxy.
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            s.sendall(b'GET http://127.0.0.9:%d/page.html HTTP/1.1\r\nHost: 127.0.0.9\r\n\r\n' % self.port)
            head, _ = read_answer(s)
        self.assertFalse(head.startswith(b'HTTP/1.1 200'), head)


class Places(unittest.TestCase):
    def test_idle_kept_alive_connections_make_room_before_503(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdweb.txt', 'MAXSERVERS', '12')
        server.config('wdweb.txt', 'PEERSHARE', '100')
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        # Every place held by a kept-alive connection waiting for its next request.
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])

        def fill():
            s = connect_from('127.0.0.1', port)
            s.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n')
            head, _ = read_answer(s)
            if head.startswith(b'HTTP/1.1 200'):
                idle.append(s)
            else:
                s.close()
            return len(idle) >= 12
        self.assertTrue(wait_for(fill, 30))
        s = connect_from('127.0.0.2', port)
        s.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n')
        head, _ = read_answer(s)
        s.close()
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head[:40])
        # The oldest went for it.
        self.assertTrue(closed_by_server(idle[0], 5))


class Penalty(unittest.TestCase):
    def test_penalty_waits_hold_no_thread_and_only_password_checks_wait(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        with open(server.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\n<VDIR /private>\nAUTH %s\n</VDIR>\n' % TEST_USER)
        os.makedirs(server.path('inetpub', 'private'), exist_ok=True)
        with open(server.path('inetpub', 'private', 'p.html'), 'wb') as f:
            f.write(PAGE)
        with open(server.path('inetpub', 'page.html'), 'wb') as f:
            f.write(PAGE)
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        pid = server.proc.pid
        # The web server's threads are all there once it has served a request.
        self.assertEqual(get_page(port), (200, PAGE))
        before = len(os.listdir('/proc/%d/task' % pid))
        wrong = {'Authorization': 'Basic ' + base64.b64encode(b'%s:wrong' % TEST_USER.encode()).decode()}
        statuses = []
        clients = [threading.Thread(target=lambda: statuses.append(
            (get_page(port, '/private/p.html', headers=wrong) or (None,))[0])) for _ in range(16)]
        for c in clients:
            c.start()
        most = before
        while any(c.is_alive() for c in clients):
            most = max(most, len(os.listdir('/proc/%d/task' % pid)))
            time.sleep(0.02)
        # Parallel guesses from one address: the first few are checked at
        # once (an address without failures does not wait), the rest wait
        # for spaced slots, still waiting when their clients give up, and
        # none of them holds a thread meanwhile: the pool runs the few checks
        # a clean address may send at once (8), not one a request. (It may
        # start a thread more while its threads are still returning from
        # their checks; a wait that held one would take one for every guess.)
        self.assertEqual(set(statuses) - {None}, {401})
        self.assertGreaterEqual(statuses.count(401), 1)
        self.assertLess(most - before, len(clients))
        # The address is penalised now, but a page that checks no password
        # does not wait (the penalty is many seconds by now).
        answered = []
        t = threading.Thread(target=lambda: answered.append(get_page(port, '/page.html', headers=wrong)))
        t.start()
        t.join(3)
        self.assertEqual(answered, [(200, PAGE)])


class ScriptHead(unittest.TestCase):
    def test_head_on_a_script_page_sends_no_body(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        os.makedirs(server.path('cgi-bin'), exist_ok=True)
        with open(server.path('cgi-bin', 'page.wds'), 'wb') as f:
            f.write(b'write(Content-Type: text/html\\r\\nX-Page: 1\\r\\n\\r\\n)\nwrite(<p>page</p>)\n')
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        answers = {}
        for method in (b'GET', b'HEAD'):
            with socket.create_connection(('127.0.0.1', port), timeout=20) as s:
                s.sendall(method + b' /cgi-bin/page.wds HTTP/1.0\r\n\r\n')
                data = b''
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
            # The Date line may fall in another second.
            answers[method] = b'\r\n'.join(l for l in data.split(b'\r\n') if not l.startswith(b'Date:'))
        self.assertTrue(answers[b'GET'].startswith(b'HTTP/1.0 200'), answers[b'GET'])
        self.assertIn(b'<p>page</p>', answers[b'GET'])
        self.assertIn(b'\r\nX-Page: 1\r\n\r\n<p>page</p>', answers[b'GET'])
        # The same head, the page's lines and blank line included, and no body.
        self.assertEqual(answers[b'HEAD'], answers[b'GET'].replace(b'<p>page</p>', b''))


SUM_SH = b'''#!/bin/sh
printf "Content-Type: text/plain\\r\\n\\r\\n"
md5sum | cut -c1-32
'''


def read_to_end(s):
    data = b''
    while True:
        piece = s.recv(65536)
        if not piece:
            return data
        data += piece


class Bodies(unittest.TestCase):
    """Large request bodies come in through the loops, never through a pool
    thread waiting for the client."""

    def test_slow_large_bodies_hold_no_pool_thread(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        os.makedirs(server.path('cgi-bin'), exist_ok=True)
        with open(server.path('cgi-bin', 'sum.sh'), 'wb') as f:
            f.write(SUM_SH)
        os.chmod(server.path('cgi-bin', 'sum.sh'), 0o755)
        server.start()
        self.addCleanup(server.stop)
        port = server.ports['http']
        size = 300000
        bodies, slow = [], []
        # More uploads stalled half-way than the pool has threads.
        for i in range(68):
            body = os.urandom(size)
            s = connect_from('127.0.0.%d' % (40 + i % 4), port)
            self.assertIsNotNone(s)
            expect = b'Expect: 100-continue\r\n' if i == 0 else b''
            s.sendall(b'POST /cgi-bin/sum.sh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n' + expect +
                      b'Content-Length: %d\r\n\r\n' % size)
            if i == 0:
                # The client waits for the go-ahead before its body.
                self.assertTrue(s.recv(100).startswith(b'HTTP/1.1 100 Continue\r\n\r\n'))
            s.sendall(body[:size // 3])
            bodies.append(body)
            slow.append(s)
        # A request that needs the pool is served meanwhile.
        with socket.create_connection(('127.0.0.1', port), timeout=20) as c:
            c.sendall(b'POST /cgi-bin/sum.sh HTTP/1.0\r\nContent-Length: 2\r\n\r\nok')
            head, _, text = read_to_end(c).partition(b'\r\n\r\n')
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head[:80])
        self.assertEqual(text.strip(), hashlib.md5(b'ok').hexdigest().encode())
        # Each body reaches its program whole.
        for s, body in zip(slow, bodies):
            s.sendall(body[size // 3:])
        for s, body in zip(slow, bodies):
            s.settimeout(30)
            head, _, text = read_to_end(s).partition(b'\r\n\r\n')
            s.close()
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head[:80])
            self.assertEqual(text.strip(), hashlib.md5(body).hexdigest().encode())


if __name__ == '__main__':
    unittest.main()
