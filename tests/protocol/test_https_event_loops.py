"""HTTPS connections in the event loops: silent and dripping TLS clients,
connections upgraded to TLS and left idle, a large answer to a client that
does not read, a request pipelined behind a spooled body, and wrong
passwords waiting out their address's penalty, all over TLS."""

import base64
import http.client
import os
import resource
import select
import socket
import ssl
import subprocess
import unittest

from test_web_hostile import closed_by_server, connect_from, read_answer
from wdharness import WdServer, TEST_USER, TEST_PASSWORD

PAGE = b'<html>served over tls</html>\n'
BIG = bytes(range(256)) * (3 * 4096 + 17)  # a little over 3 MiB
UPGRADE = b'Upgrade: TLS/1.0\r\nConnection: Upgrade\r\n'
# A CGI program that answers how many body bytes it got.
COUNT_SH = (b'#!/bin/sh\nn=$(wc -c)\n'
            b'printf "Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n%s" ${#n} "$n"\n')


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def client_hello():
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def fetch_page(port, context=None, path='/page.html', source='127.0.0.1', headers=None, timeout=10):
    """(status, body) of a GET, over TLS with `context`, else plain; or the
    error's text."""
    if context:
        conn = http.client.HTTPSConnection('127.0.0.1', port, timeout=timeout, context=context,
                                           source_address=(source, 0))
    else:
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request('GET', path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as e:
        return repr(e)
    finally:
        conn.close()


class HttpsLoops(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        cls.server = WdServer()
        key, cert = cls.server.path('data', 'server.key'), cls.server.path('data', 'server.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj',
                        '/CN=localhost', '-keyout', key, '-out', cert], check=True, capture_output=True)
        cls.server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
        with open(cls.server.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\nCGIROOT ../cgi-bin\nALLCGI\n')
        os.makedirs(cls.server.path('cgi-bin'), exist_ok=True)
        store = cls.server.path('cgi-bin', 'count.sh')
        with open(store, 'wb') as f:
            f.write(COUNT_SH)
        os.chmod(store, 0o755)
        os.makedirs(cls.server.path('inetpub', 'private'), exist_ok=True)
        with open(cls.server.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\n<VDIR /private>\nAUTH %s\n</VDIR>\n' % TEST_USER)
        for name, data in (('page.html', PAGE), ('big.bin', BIG), ('private/p.html', PAGE)):
            with open(cls.server.path('inetpub', name), 'wb') as f:
                f.write(data)
        cls.server.start()
        cls.tlsport = cls.server.ports['admin']
        cls.port = cls.server.ports['http']
        cls.context = client_context()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def threads(self):
        return len(os.listdir('/proc/%d/task' % self.server.proc.pid))

    def https_page(self, path='/page.html', source='127.0.0.1', headers=None, timeout=10):
        return fetch_page(self.tlsport, self.context, path, source, headers, timeout)

    def tls(self, source='127.0.0.1'):
        s = connect_from(source, self.tlsport)
        self.assertIsNotNone(s)
        return self.context.wrap_socket(s)

    def test_silent_and_dripping_tls_connections_hold_no_thread(self):
        self.assertEqual(self.https_page(), (200, PAGE))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        hello = client_hello()
        # 1,000 that never send a byte, 100 that stop half-way through their
        # ClientHello, 100 that drip their head a line at a time over TLS.
        for i in range(1000):
            s = connect_from('127.0.3.%d' % (i % 50 + 1), self.tlsport)
            self.assertIsNotNone(s)
            held.append(s)
        for i in range(100):
            s = connect_from('127.0.4.%d' % (i % 50 + 1), self.tlsport)
            s.sendall(hello[:len(hello) // 2])
            held.append(s)
        dripping = []
        for i in range(100):
            t = self.tls('127.0.5.%d' % (i % 50 + 1))
            t.sendall(b'GET /page.html HTTP/1.1\r\n')
            dripping.append(t)
        held.extend(dripping)
        most = 0
        served = []
        for _ in range(10):
            for t in dripping:
                try:
                    t.sendall(b'X-Drip: 1\r\n')
                except OSError:
                    pass
            most = max(most, self.threads())
            served.append(self.https_page())
            conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
            conn.request('GET', '/page.html')
            served.append((conn.getresponse().status, PAGE))
            conn.close()
        self.assertEqual(served, [(200, PAGE)] * 20)
        self.assertLess(most, 2 * os.cpu_count() + 70)
        # The dripped heads still end as heads: answered once complete.
        for t in dripping[:5]:
            t.sendall(b'Host: x\r\nConnection: close\r\n\r\n')
            head, body = read_answer(t)
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
            self.assertEqual(body, PAGE)

    def test_upgraded_connections_left_idle_hold_no_thread(self):
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        # More than the pool has threads.
        for i in range(80):
            s = connect_from('127.0.6.%d' % (i % 40 + 1), self.port)
            s.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\n' + UPGRADE + b'\r\n')
            head = b''
            while b'\r\n\r\n' not in head:
                piece = s.recv(1)
                self.assertTrue(piece, head)
                head += piece
            self.assertTrue(head.startswith(b'HTTP/1.1 101 '), head)
            idle.append(self.context.wrap_socket(s))
        self.assertLess(self.threads(), 2 * os.cpu_count() + 70)
        with connect_from('127.0.0.1', self.port) as s:
            s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n' + UPGRADE + b'\r\n')
            head = b''
            while b'\r\n\r\n' not in head:
                head += s.recv(1)
            self.assertTrue(head.startswith(b'HTTP/1.1 101 '), head)
            with self.context.wrap_socket(s) as t:
                head, body = read_answer(t)
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        self.assertIn(b'Server: Harrowin-WEB (SSL)', head)
        self.assertEqual(body, PAGE)
        # An upgraded connection serves its next requests over TLS.
        for t in idle[:3]:
            t.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertEqual(read_answer(t)[1], PAGE)

    def test_large_answer_to_a_client_that_does_not_read(self):
        s = connect_from('127.0.0.1', self.tlsport)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        with self.context.wrap_socket(s) as t:
            t.sendall(b'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n')
            # While it waits for the client, others are served.
            for _ in range(3):
                self.assertEqual(self.https_page(), (200, PAGE))
            t.settimeout(30)
            head, body = read_answer(t)
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        self.assertEqual(len(body), len(BIG))
        self.assertTrue(body == BIG)

    def test_request_pipelined_behind_a_spooled_body(self):
        body = b'x' * 150000
        with self.tls() as t:
            t.settimeout(30)
            # The body goes to a file as it comes; the request behind it has
            # already been read from the socket with the body's last records.
            t.sendall(b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % len(body) +
                      body + b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            head, answer = read_answer(t)
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
            self.assertEqual(answer.strip(), str(len(body)).encode())
            head, answer = read_answer(t)
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
            self.assertEqual(answer, PAGE)
            # A client that waits for 100 Continue gets it over TLS.
            t.sendall(b'POST /cgi-bin/count.sh HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n'
                      b'Content-Length: %d\r\n\r\n' % len(body))
            interim = b''
            while b'\r\n\r\n' not in interim:
                interim += t.recv(1)
            self.assertTrue(interim.startswith(b'HTTP/1.1 100 Continue'), interim)
            t.sendall(body)
            head, answer = read_answer(t)
            self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
            self.assertEqual(answer.strip(), str(len(body)).encode())

    def test_plain_request_and_tunnel_over_tls_end(self):
        with connect_from('127.0.0.1', self.tlsport) as s:
            s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertTrue(closed_by_server(s, 20))
        # A TLS connection's bytes cannot be relayed as they are.
        with self.tls() as t:
            t.sendall(b'CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n' % self.port)
            self.assertTrue(closed_by_server(t, 20))
        # Bytes that are no TLS record after the handshake end the connection.
        with self.tls() as t:
            t.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertEqual(read_answer(t)[1], PAGE)
            os.write(t.fileno(), b'GET /page.html HTTP/1.1\r\n\r\n')
            try:
                ended = closed_by_server(t, 20)
            except ssl.SSLError:
                ended = True  # the server's alert, as it closes
            self.assertTrue(ended)
        self.assertEqual(self.https_page(), (200, PAGE))

    def test_penalty_waits_over_tls_hold_no_pool_thread(self):
        def basic(password):
            return 'Basic ' + base64.b64encode(('%s:%s' % (TEST_USER, password)).encode()).decode()
        source = '127.0.8.1'
        # A first wrong password: the address's checks are spaced from here on.
        self.assertEqual(self.https_page('/private/p.html', source, {'Authorization': basic('wrong')})[0], 401)
        held = []
        self.addCleanup(lambda: [t.close() for t in held])
        # More guesses than one address has pool threads; the spacing puts
        # the last of them minutes away, and none may wait in the pool.
        for _ in range(24):
            t = self.tls(source)
            t.sendall(b'GET /private/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n'
                      % basic('wrong').encode())
            held.append(t)
        # One of them answered: the rest wait their turns.
        self.assertTrue(select.select(held, [], [], 60)[0])
        most = self.threads()
        # The address's own program and another address's password page are
        # answered while the rest wait.
        self.assertEqual(self.https_page('/cgi-bin/count.sh', source, timeout=30)[0], 200)
        self.assertEqual(self.https_page('/private/p.html', '127.0.8.2', {'Authorization': basic(TEST_PASSWORD)},
                                         timeout=30), (200, PAGE))
        most = max(most, self.threads())
        self.assertLess(most, 2 * os.cpu_count() + 70)


if __name__ == '__main__':
    unittest.main()
