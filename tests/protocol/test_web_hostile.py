"""The web and file servers under hostile clients and servers: slow or
silent connections from one address, request heads dripped a line at a
time, FTP sessions left idle after login, a proxy client's own Host, upstream
answers framed two ways, forwarded ports, includes of protected files."""

import ftplib
import http.client
import os
import socket
import struct
import threading
import time
import unittest

from mailtesthelp import make_tls_key
from wdharness import TEST_PASSWORD, TEST_USER, WdServer

PAGE = b'<html>served</html>\n'


def connect_from(source, port, timeout=10):
    """A connection to the loopback port from a chosen source address;
    None when the connect itself failed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(('127.0.0.1', port))
    except OSError:
        s.close()
        return None
    return s


def get_page(port, path='/page.html', source='127.0.0.1', headers=None):
    """Status and body of one GET from `source`; None when the connection failed."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10, source_address=(source, 0))
    try:
        conn.request('GET', path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def closed_by_server(s, seconds):
    """True when the server ends the connection within `seconds` (whatever
    it sent before its end is read and dropped)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            if not s.recv(4096):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def read_answer(s):
    """One answer head and its Content-Length body from a socket; the head
    is b'' when the connection ended first."""
    data = b''
    while b'\r\n\r\n' not in data:
        piece = s.recv(65536)
        if not piece:
            return b'', b''
        data += piece
    head, _, body = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    while len(body) < length:
        piece = s.recv(65536)
        if not piece:
            break
        body += piece
    return head, body


class RawOrigin:
    """A loopback HTTP server that answers each path with fixed bytes and
    closes; it records the head of every request. `threaded`: each
    connection on a thread of its own, waiting as long as its reader does."""

    def __init__(self, answers, address='127.0.0.2', threaded=False):
        self.answers = answers
        self.heads = []
        self.threaded = threaded
        self.sock = socket.socket()
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.host = '%s:%d' % (address, self.sock.getsockname()[1])
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.threaded:
                threading.Thread(target=self.serve, args=(conn, None), daemon=True).start()
            else:
                self.serve(conn, 10)

    def serve(self, conn, timeout):
        with conn:
            conn.settimeout(timeout)
            try:
                head = b''
                while b'\r\n\r\n' not in head:
                    piece = conn.recv(65536)
                    if not piece:
                        break
                    head += piece
                self.heads.append(head)
                path = head.split(b' ')[1] if head.count(b' ') >= 2 else b''
                answer = self.answers(path, head) if callable(self.answers) else self.answers[path]
                # (bytes, 'reset'): the answer ends in a reset, not a clean close.
                reset = isinstance(answer, tuple)
                conn.sendall(answer[0] if reset else answer)
                if reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            except (OSError, KeyError):
                pass

    def close(self):
        self.sock.close()


class SlowClients(unittest.TestCase):
    def setUp(self):
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        with open(self.server.path('inetpub', 'page.html'), 'wb') as f:
            f.write(PAGE)

    def test_many_slow_connections_from_one_address_leave_others_served(self):
        server = self.server.start()
        port = server.ports['http']
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # Half say nothing; half start a request and drip its header lines.
        for i in range(200):
            s = connect_from('127.0.0.2', port)
            if s is None:
                continue
            held.append(s)
            if i % 2:
                try:
                    s.sendall(b'GET /page.html HTTP/1.1\r\nHost: x\r\n')
                except OSError:
                    pass
        served = 0
        for _ in range(13):
            for s in held[1::2]:
                try:
                    s.sendall(b'X-Slow: 1\r\n')
                except OSError:
                    pass
            if get_page(port) == (200, PAGE):
                served += 1
        self.assertEqual(served, 13)

    def test_request_head_has_a_deadline_of_its_own(self):
        server = self.server
        server.config('wdweb.txt', 'HTTPHEADTIMEOUT', '2')
        # The admin port speaks TLS: a handshake never begun is bounded too.
        make_tls_key(server)
        server.config('wdweb.txt', 'HTTPS_PORT', str(server.ports['admin']))
        server.start()
        port = server.ports['http']
        silent = connect_from('127.0.0.1', port)
        dripping = connect_from('127.0.0.1', port)
        silenttls = connect_from('127.0.0.1', server.ports['admin'])
        self.addCleanup(silent.close)
        self.addCleanup(dripping.close)
        self.addCleanup(silenttls.close)
        dripping.sendall(b'GET /page.html HTTP/1.1\r\n')
        deadline = time.monotonic() + 20
        ended = False
        while time.monotonic() < deadline and not ended:
            try:
                dripping.sendall(b'X-Drip: 1\r\n')
            except OSError:
                ended = True
                break
            ended = closed_by_server(dripping, 0.5)
        self.assertTrue(ended, 'a dripped head kept its connection')
        self.assertTrue(closed_by_server(silent, 20), 'a silent connection kept its place')
        self.assertTrue(closed_by_server(silenttls, 20), 'a silent TLS connection kept its place')
        # The handshake after an upgrade has the same bound.
        upgraded = connect_from('127.0.0.1', port)
        self.addCleanup(upgraded.close)
        upgraded.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n')
        upgraded.settimeout(10)
        self.assertTrue(upgraded.recv(4096).startswith(b'HTTP/1.1 101 '))
        self.assertTrue(closed_by_server(upgraded, 20), 'a silent upgraded connection kept its place')

        # Waiting between requests of a kept-alive connection is not a head.
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
        self.addCleanup(conn.close)
        conn.request('GET', '/page.html')
        self.assertEqual(conn.getresponse().read(), PAGE)
        sock = conn.sock
        time.sleep(3)
        conn.request('GET', '/page.html')
        self.assertEqual(conn.getresponse().read(), PAGE)
        self.assertIs(conn.sock, sock)


class HostileUpstream(unittest.TestCase):
    """The proxy in front of a server that answers what it likes."""

    @staticmethod
    def answer(path, head):
        if path == b'/page':
            host = [line for line in head.split(b'\r\n') if line.lower().startswith(b'host:')]
            body = b'made for ' + b'|'.join(h[5:].strip() for h in host)
            return (b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT'
                    b'\r\n\r\n%s' % (len(body), body))
        if path == b'/cut-by-a-reset':
            return (b'HTTP/1.0 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nthe first half', 'reset')
        if path == b'/same-length-twice':
            return b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello'
        return BAD_ANSWERS[path.decode()]

    @classmethod
    def setUpClass(cls):
        cls.origin = RawOrigin(cls.answer)
        cls.server = WdServer()
        cls.server.config('wdweb.txt', 'CACHE', os.path.join(cls.server.tmp, 'proxycache'))
        cls.server.config('wdweb.txt', 'PROXYPERMIT', '127.0.0.1')
        cls.server.config('wdweb.txt', 'SYMBOL /=PROXYTARGET', '127.0.0.2')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            cls.origin.close()

    def through_proxy(self, path, host, closing=False):
        """Head and body of a kept-alive request through the proxy, and
        (with `closing`) whether the proxy then ended the connection."""
        with socket.create_connection(('127.0.0.1', self.server.ports['http']), timeout=10) as s:
            s.sendall(b'GET http://%s%s HTTP/1.1\r\nHost: %s\r\n\r\n'
                      % (self.origin.host.encode(), path, host))
            head, body = read_answer(s)
            return head, body, closing and closed_by_server(s, 10)

    def test_upstream_host_is_the_urls_authority(self):
        authority = self.origin.host.encode()
        head, body, _ = self.through_proxy(b'/page', b'evil.example')
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
        self.assertEqual(body, b'made for ' + authority)
        # The copy a clean client gets was made for the URL's own host.
        head, body, _ = self.through_proxy(b'/page', authority)
        self.assertEqual(body, b'made for ' + authority)

    def test_an_answer_cut_by_a_reset_is_not_cached(self):
        cache = os.path.join(self.server.tmp, 'proxycache')

        def copies():
            return {os.path.join(d, f) for d, _, files in os.walk(cache) for f in files}
        before = copies()
        # Without a length only a clean close ends the answer; a reset cuts it.
        self.through_proxy(b'/cut-by-a-reset', self.origin.host.encode(), True)
        self.assertEqual(copies() - before, set())

    def test_answers_framed_two_ways_are_refused_and_the_connection_closed(self):
        for path in BAD_ANSWERS:
            with self.subTest(path=path):
                head, body, closed = self.through_proxy(path.encode(), self.origin.host.encode(), True)
                self.assertTrue(head.startswith(b'HTTP/1.1 502'), head)
                self.assertNotIn(b'smuggled', body)
                self.assertTrue(closed)
        # The same length twice frames one way.
        head, body, _ = self.through_proxy(b'/same-length-twice', self.origin.host.encode())
        self.assertTrue(head.startswith(b'HTTP/1.1 200'), head)
        self.assertEqual(body, b'hello')


BAD_ANSWERS = {
    '/two-lengths': b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\n'
                    b'helloHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled',
    '/length-and-chunked': b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n'
                           b'8\r\nsmuggled\r\n0\r\n\r\n',
    '/bare-cr': b'HTTP/1.1 200 OK\r\nX-Note: a\rContent-Length: 40\r\nContent-Length: 8\r\n\r\nsmuggled',
    '/length-not-a-number': b'HTTP/1.1 200 OK\r\nContent-Length: 8x\r\n\r\nsmuggled',
}


class Forwarder(unittest.TestCase):
    def test_only_clients_the_web_server_admits_are_forwarded(self):
        origin = RawOrigin({b'/': b'HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ntarget'}, '127.0.0.1')
        self.addCleanup(origin.close)
        server = WdServer()
        self.addCleanup(server.cleanup)
        port = server.add_forward(origin.host)
        server.config('wdweb.txt', 'PERMIT', '127.0.0.1')
        server.start()
        with connect_from('127.0.0.1', port) as s:
            s.sendall(b'GET / HTTP/1.0\r\n\r\n')
            self.assertEqual(read_answer(s)[1], b'target')
        seen = len(origin.heads)
        with connect_from('127.0.0.2', port) as s:
            try:
                s.sendall(b'GET / HTTP/1.0\r\n\r\n')
            except OSError:
                pass
            self.assertTrue(closed_by_server(s, 10))
        self.assertEqual(len(origin.heads), seen)


class IncludeAccess(unittest.TestCase):
    def test_includes_get_what_a_client_without_credentials_gets(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        web = server.path('inetpub')
        os.makedirs(os.path.join(web, 'private'))
        os.makedirs(os.path.join(web, 'pub'))
        with open(os.path.join(web, 'private', 'secret.txt'), 'w') as f:
            f.write('SECRET')
        with open(os.path.join(web, 'pub', 'open.txt'), 'w') as f:
            f.write('OPEN')
        with open(os.path.join(web, 'pub', 'page.shtml'), 'w') as f:
            f.write('[<!--#include virtual="/private/secret.txt" -->]'
                    '[<!--#include virtual="open.txt" -->]'
                    '[<!--#include file="open.txt" -->]\n')
        with open(os.path.join(web, 'page.shtml'), 'w') as f:
            f.write('[<!--#include file="private/secret.txt" -->][<!--#include virtual="pub/open.txt" -->]\n')
        with open(server.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\nSSI .shtml\n<VDIR /private>\nAUTH test\n</VDIR>\n')
        server.start()
        port = server.ports['http']
        self.assertEqual(get_page(port, '/pub/page.shtml'), (200, b'[][OPEN][OPEN]\n'))
        self.assertEqual(get_page(port, '/page.shtml'), (200, b'[][OPEN]\n'))
        # The protected file itself asks for credentials.
        self.assertEqual(get_page(port, '/private/secret.txt')[0], 401)


class FtpIdle(unittest.TestCase):
    def test_logged_in_control_connection_times_out(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdftp.txt', 'TIMEOUT', '2')
        server.start()
        ftp = ftplib.FTP()
        ftp.connect('127.0.0.1', server.ports['ftp'], timeout=10)
        self.addCleanup(ftp.close)
        ftp.login(TEST_USER, TEST_PASSWORD)
        self.assertTrue(closed_by_server(ftp.sock, 20), 'an idle logged-in session stayed')


if __name__ == '__main__':
    unittest.main()
