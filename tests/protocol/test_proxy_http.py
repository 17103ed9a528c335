"""The forwarding proxy and its cache through the real program: curl -x to
Python origin servers on 127.0.0.2 (127.0.0.1 is served locally)."""

import glob
import hashlib
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from syscalltrace import SyscallTrace
from wdharness import WdServer, wait_for

LAST_MODIFIED = 'Sun, 06 Nov 1994 08:49:37 GMT'


class Origin:
    """An HTTP server on `address` that records every request. The query
    picks the answer: h=Name:Value adds a head line, status=N the status;
    a request with If-Modified-Since gets 304 unless full=1."""

    def __init__(self, address='127.0.0.2', tls=None):
        self.requests = []
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.0'

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length) if length else b''
                origin.requests.append((self.command, self.path, dict(self.headers.items()), body))
                query = parse_qsl(urlsplit(self.path).query)
                extra = [v.split(':', 1) for k, v in query if k == 'h']
                status = int(dict(query).get('status', 200))
                if self.headers.get('If-Modified-Since') and dict(query).get('full') != '1':
                    self.send_response(304)
                    self.end_headers()
                    return
                payload = b'body of ' + self.path.encode() + b' ' + body
                self.send_response(status)
                self.send_header('Content-Length', str(len(payload)))
                self.send_header('Last-Modified', LAST_MODIFIED)
                for name, value in extra:
                    self.send_header(name, value)
                self.end_headers()
                if self.command != 'HEAD':
                    self.wfile.write(payload)

            do_GET = do_HEAD = do_POST = answer

        self.httpd = ThreadingHTTPServer((address, 0), Handler)
        self.httpd.daemon_threads = True
        scheme = 'http'
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = 'https'
        self.base = '%s://%s:%d' % (scheme, address, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        return [r[1] for r in self.requests]

    def last(self, path):
        return [r for r in self.requests if r[1] == path][-1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_certificate(directory, name, address):
    key = os.path.join(directory, name + '.key')
    cert = os.path.join(directory, name + '.crt')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=' + address,
                    '-addext', 'subjectAltName=IP:' + address], check=True, capture_output=True)
    return cert, key


class ProxyHttpTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.other = Origin('127.0.0.3')
        cls.server = WdServer()
        # https origins: one trusted through CAFILE, one trusted but issued
        # for another address, one not trusted at all.
        good = make_certificate(cls.server.tmp, 'good', '127.0.0.2')
        wrongname = make_certificate(cls.server.tmp, 'wrongname', '127.0.0.9')
        untrusted = make_certificate(cls.server.tmp, 'untrusted', '127.0.0.2')
        cafile = os.path.join(cls.server.tmp, 'trusted.pem')
        with open(cafile, 'wb') as out:
            for cert in (good[0], wrongname[0]):
                with open(cert, 'rb') as f:
                    out.write(f.read())
        cls.secure = [Origin(tls=good), Origin(tls=wrongname), Origin(tls=untrusted)]
        cls.server.config('wdweb.txt', 'CAFILE', cafile)
        cls.cache = os.path.join(cls.server.tmp, 'proxycache')
        cls.server.config('wdweb.txt', 'CACHE', cls.cache)
        cls.server.config('wdweb.txt', 'PROXYPERMIT', '127.0.0.1')
        cls.server.config('wdweb.txt', 'SYMBOL /=PROXYTARGET', '127.0.0.2')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            for origin in [cls.origin, cls.other] + cls.secure:
                origin.close()

    def curl(self, url, *args, source='127.0.0.1'):
        """Head and body of the answer through the proxy."""
        out = subprocess.run(['curl', '-s', '-i', '--max-time', '20', '--interface', source,
                              '-x', 'http://127.0.0.1:%d' % self.server.ports['http'], *args, url],
                             capture_output=True, timeout=30).stdout
        head, _, body = out.partition(b'\r\n\r\n')
        return head, body

    def copy(self, url):
        return os.path.join(self.cache, hashlib.md5(url.encode()).hexdigest())

    def test_forwarding_without_hop_by_hop_headers(self):
        url = self.origin.base + '/plain?a=1'
        head, body = self.curl(url, '-H', 'X-Test: kept', '-H', 'Keep-Alive: 5', '-U', 'proxyuser:secret',
                               '-H', 'Connection: X-Drop', '-H', 'X-Drop: 1')
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
        self.assertEqual(body, b'body of /plain?a=1 ')
        method, path, headers, _ = self.origin.last('/plain?a=1')
        self.assertEqual(method, 'GET')
        names = {k.lower() for k in headers}
        self.assertIn('x-test', names)
        for hop in ('proxy-authorization', 'proxy-connection', 'keep-alive', 'x-drop'):
            self.assertNotIn(hop, names)
        # A URL without a path asks for "/".
        head, body = self.curl(self.origin.base)
        self.assertEqual(body, b'body of / ')

    def test_upstream_status_and_bodyless_answers(self):
        url = self.origin.base + '/gone?status=404'
        head, body = self.curl(url)
        self.assertTrue(head.startswith(b'HTTP/1.0 404'), head)
        # HEAD and 204 answers end without waiting for a body.
        started = time.monotonic()
        head, body = self.curl(self.origin.base + '/nothing?status=204')
        self.assertTrue(head.startswith(b'HTTP/1.0 204'), head)
        head, body = self.curl(self.origin.base + '/head', '-I')
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
        self.assertLess(time.monotonic() - started, 15)

        def logged():
            for name in glob.glob(self.server.path('logs', 'web*')):
                with open(name, 'rb') as f:
                    for line in f.read().split(b'\n'):
                        if b'/gone?status=404' in line:
                            return line
            return None
        self.assertTrue(wait_for(logged))
        self.assertIn(b' 404', logged())
        self.assertNotIn(b' 200', logged())

    def test_post_is_forwarded_and_never_cached(self):
        url = self.origin.base + '/form'
        head, body = self.curl(url, '-d', 'field=value')
        self.assertEqual(body, b'body of /form field=value')
        self.assertEqual(self.origin.last('/form')[0], 'POST')
        self.assertFalse(os.path.exists(self.copy(url)))

    def test_copy_answers_the_proxys_own_conditional_request(self):
        origin = Origin()
        try:
            url = origin.base + '/doc'
            head, body = self.curl(url)
            self.assertEqual(body, b'body of /doc ')
            self.assertTrue(wait_for(lambda: os.path.exists(self.copy(url))))
            with open(self.copy(url), 'rb') as f:
                stored = f.read()
            self.assertTrue(stored.startswith(b'HTTP/1.0 200'), stored)
            self.assertTrue(stored.endswith(b'\r\n\r\nbody of /doc '), stored)
            self.assertNotIn(b'Connection:', stored.split(b'\r\n\r\n')[0])
            # Asked again: upstream gets the copy's date and its 304 is
            # answered from the copy.
            head, body = self.curl(url)
            self.assertEqual(origin.last('/doc')[2].get('If-Modified-Since'), LAST_MODIFIED)
            self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
            self.assertEqual(body, b'body of /doc ')
            # A HEAD from the copy gets its head only.
            head, body = self.curl(url, '-I')
            self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
            self.assertEqual(body, b'')
            # The client's own conditional request gets the server's 304.
            mine = formatdate(usegmt=True)
            head, body = self.curl(url, '-H', 'If-Modified-Since: ' + mine)
            self.assertTrue(head.startswith(b'HTTP/1.0 304'), head)
            self.assertEqual(origin.last('/doc')[2].get('If-Modified-Since'), mine)
        finally:
            origin.close()
        # The server gone: the copy answers.
        head, body = self.curl(url)
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
        self.assertEqual(body, b'body of /doc ')
        # Without a copy, the fixed 404.
        head, body = self.curl(origin.base + '/never')
        self.assertTrue(head.startswith(b'HTTP/1.0 404'), head)

    def test_private_answers_are_not_stored(self):
        cases = [
            ('/p1', ['-H', 'Cookie: a=b']),
            ('/p2', ['-H', 'Authorization: Basic dTpw', '-H', 'Cache-Control: public']),
            ('/p3?h=Set-Cookie:a%3Db', []),
            ('/p4?h=Vary:Accept', []),
            ('/p5?h=Cache-Control:private', []),
            ('/p6?h=Cache-Control:no-store', []),
            ('/p7?h=Cache-Control:no-cache', []),
            ('/p8?h=Pragma:no-cache', []),
        ]
        for path, args in cases:
            with self.subTest(path=path):
                url = self.origin.base + path
                head, body = self.curl(url, *args)
                self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
                self.assertFalse(os.path.exists(self.copy(url)))
        # Nothing was left behind half-written either.
        self.assertEqual([n for n in os.listdir(os.path.join(self.cache, 'incoming'))], [])

    def test_max_age_and_expires_retire_copies(self):
        past = 'Sun, 06 Nov 1994 08:49:37 GMT'
        cases = [
            ('/fresh?h=Cache-Control:max-age%3D600', 120, True),
            ('/aged?h=Cache-Control:max-age%3D60', 120, False),
            ('/expired?h=Expires:' + past.replace(' ', '%20').replace(',', '%2C'), 0, False),
        ]
        for path, age, kept in cases:
            with self.subTest(path=path):
                url = self.origin.base + path
                self.curl(url)
                self.assertTrue(wait_for(lambda: os.path.exists(self.copy(url))))
                stored = time.time() - age
                os.utime(self.copy(url), (stored, stored))
                self.curl(url)
                asked = self.origin.last(path)[2].get('If-Modified-Since')
                self.assertEqual(asked == LAST_MODIFIED, kept, asked)

    def raw(self, url):
        """Head and body of a GET of an absolute URL sent as it is (curl
        would ask for a tunnel for an https URL)."""
        with socket.create_connection(('127.0.0.1', self.server.ports['http']), timeout=20) as s:
            s.sendall(b'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' % url.encode())
            out = b''
            while True:
                data = s.recv(65536)
                if not data:
                    break
                out += data
        head, _, body = out.partition(b'\r\n\r\n')
        return head, body

    def test_https_targets_are_fetched_over_verified_tls(self):
        good, wrongname, untrusted = self.secure
        head, body = self.raw(good.base + '/secret')
        self.assertTrue(head.startswith(b'HTTP/1.0 200'), head)
        self.assertEqual(body, b'body of /secret ')
        for origin in (wrongname, untrusted):
            with self.subTest(origin=origin.base):
                head, body = self.raw(origin.base + '/secret')
                self.assertTrue(head.startswith(b'HTTP/1.0 404'), head)
                self.assertEqual(origin.requests, [])

    def test_refused_before_the_origin_sees_a_connection(self):
        before = len(self.origin.requests)
        # A client that is not admitted is served locally: no such page.
        head, body = self.curl(self.origin.base + '/x', source='127.0.0.3')
        self.assertTrue(head.startswith(b'HTTP/1.1 404'), head)
        self.assertEqual(len(self.origin.requests), before)
        # A target not named by /=PROXYTARGET.
        head, body = self.curl(self.other.base + '/x')
        self.assertTrue(head.startswith(b'HTTP/1.1 403'), head)
        self.assertEqual(self.other.requests, [])



class CachePrune(unittest.TestCase):
    def test_the_prune_runs_off_the_loops(self):
        # The first connection to end prunes the cache (then once an hour).
        # Walking and unlinking a large cache is no work for the loop that
        # ended the connection: no loop thread removes a copy.
        server = WdServer()
        self.addCleanup(server.cleanup)
        cache = os.path.join(server.tmp, 'proxycache')
        server.config('wdweb.txt', 'CACHE', cache)
        os.makedirs(os.path.join(cache, 'incoming'))
        old = time.time() - 5 * 3600
        copies = [os.path.join(cache, '%032x' % n) for n in range(20)]
        for path in copies:
            with open(path, 'wb') as f:
                f.write(b'HTTP/1.0 200 OK\r\n\r\nold')
            os.utime(path, (old, old))
        server.start()
        self.addCleanup(server.stop)
        with SyscallTrace(server.proc.pid, ['epoll_wait', 'epoll_pwait', 'unlink', 'unlinkat']) as trace:
            with socket.create_connection(('127.0.0.1', server.ports['http']), timeout=30) as s:
                s.sendall(b'GET /index.html HTTP/1.0\r\n\r\n')
                self.assertTrue(s.recv(100).startswith(b'HTTP/1.0 200'))
            self.assertTrue(wait_for(lambda: not any(os.path.exists(p) for p in copies), 60))

        def threads(pattern):
            return {int(line.split()[0]) for line in trace.lines if re.match(pattern, line)}
        loops = threads(r'^\d+\s+epoll_p?wait\(')
        pruners = threads(r'^\d+\s+unlink(at)?\(.*' + re.escape(cache))
        self.assertTrue(loops)
        self.assertTrue(pruners)
        self.assertEqual(pruners & loops, set())


if __name__ == '__main__':
    unittest.main()
