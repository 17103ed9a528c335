"""The web server through the real program: request resolution on a fixture
tree, traversal, access rules, byte ranges, conditional GET, PUT and DELETE,
keep-alive and framing, listings, HTTPS on the admin port."""

import base64
import glob
import http.client
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from wdharness import TEST_PASSWORD, TEST_USER, WdServer, wait_for

CURL = shutil.which('curl')
CHROMIUM = shutil.which('chromium')
XSSNAME = '<img src=x onerror=alert(1)>.txt'

WEB_RULES = '''
DIRLIST
ALLCGI
USERROOT ../users
VERBOSE 2
<VDIR /private>
AUTH test
</VDIR>
<VDIR /xauth>
XAUTH test
</VDIR>
<VDIR /upload>
ALLOW GET+HEAD+PUT+DELETE
MAUTH test
</VDIR>
<VDIR /closed>
EXCLUDE 127.0.0.1
</VDIR>
<VDIR /nolist>
NODIRLIST
</VDIR>
'''


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def make_tree(server):
    web = server.path('inetpub')
    body = bytes(range(256)) * 4  # 1024 bytes, each offset recognisable
    write(os.path.join(web, 'plain.txt'), body[:1000])
    write(os.path.join(web, 'empty.txt'), b'')
    write(os.path.join(web, 'a..b.txt'), b'dots')
    write(os.path.join(web, 'PIC.JPG'), b'jpeg')
    write(os.path.join(web, 'noext'), b'raw')
    write(os.path.join(web, 'withindex', 'index.html'), b'<p>index</p>')
    for d in ('b', 'a'):
        os.makedirs(os.path.join(web, 'listing', d))
    write(os.path.join(web, 'listing', 'y'), b'y' * 2048)
    write(os.path.join(web, 'listing', 'x'), b'x')
    write(os.path.join(web, 'listing', 'space name.txt'), b's')
    write(os.path.join(web, 'listing', 'welcome.msg'), b'Hello <b>there</b>\n')
    write(os.path.join(web, 'xss', XSSNAME), b'not a picture')
    write(os.path.join(web, 'private', 'secret.txt'), b'secret')
    write(os.path.join(web, 'xauth', 'page.txt'), b'xpage')
    write(os.path.join(web, 'closed', 'c.txt'), b'closed')
    write(os.path.join(web, 'nolist', 'n.txt'), b'n')
    write(os.path.join(web, 'run.cgi'), b'#!/bin/sh\necho source\n')
    write(os.path.join(web, 'page.wds'), b'script source')
    os.makedirs(os.path.join(web, 'upload', 'full'))
    write(os.path.join(web, 'upload', 'full', 'keep.txt'), b'keep')
    write(os.path.join(web, 'upload', 'range.txt'), b'0123456789')
    os.symlink(os.path.join('..', 'data', 'accounts'), os.path.join(web, 'escape'))
    os.symlink('plain.txt', os.path.join(web, 'inside'))
    write(server.path('users', TEST_USER, 'public_html', 'home.txt'), b'home page')
    return body[:1000]


def basic(user, password):
    return 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()


def raw(port, data, timeout=10):
    """Sends bytes, reads until the server closes; answers what came back."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                chunks.append(b'<still open>')
                break
            if not b:
                break
            chunks.append(b)
        return b''.join(chunks)


class HttpStatic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        with open(cls.server.path('data', 'wdweb.txt'), 'a') as f:
            f.write(WEB_RULES)
        cls.server.config('wdweb.txt', 'SIZELIMIT', '100000')
        cls.body = make_tree(cls.server)
        cls.server.start()
        cls.port = cls.server.ports['http']

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def request(self, method, path, headers=None, body=None, port=None):
        c = http.client.HTTPConnection('127.0.0.1', port or self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def curl(self, *args):
        if not CURL:
            self.skipTest('curl is not installed')
        out = subprocess.run([CURL, '-s', '--path-as-is', '-o', '/dev/null', '-w', '%{http_code}'] + list(args),
                             capture_output=True, text=True, timeout=60)
        return int(out.stdout or 0)

    def url(self, path):
        return 'http://127.0.0.1:%d%s' % (self.port, path)

    # --- resolution and traversal ---

    def test_resolution_and_traversal_table(self):
        rows = [
            ('/plain.txt', 200),
            ('//plain.txt', 200),
            ('/./plain.txt', 200),
            ('/%70lain.txt', 200),
            ('/a..b.txt', 200),
            ('/inside', 200),                   # a link within the root
            ('/escape', 404),                   # a link out of the root
            ('/../data/accounts', 404),
            ('/%2e%2e/data/accounts', 404),
            ('/..%2fdata%2faccounts', 404),
            ('/..%5cdata%5caccounts', 404),
            ('/listing/..%5c..%5cdata/accounts', 404),
            ('/~../data/accounts', 404),
            ('/~test/home.txt', 200),
            ('/~nobody/home.txt', 404),
            ('/%00plain.txt', 404),
            ('/plain.txt%00.html', 404),
            ('/plain.txt/extra', 404),          # path info behind a plain file
            ('/missing.html', 404),
            ('/run.cgi', 500),                  # a gateway target, not executable: never its source
            ('/page.wds', 200),                 # runs; its source is not sent
            ('/private/secret.txt', 401),
            ('/%70rivate/secret.txt', 401),
            ('//private/secret.txt', 401),
            ('/private%5csecret.txt', 401),
            ('/private/missing.txt', 401),       # the decision comes before the look-up
            ('/xauth/page.txt', 401),
            ('/closed/c.txt', 403),
            ('/nolist/', 404),
            ('/listing/', 200),
        ]
        for path, code in rows:
            with self.subTest(path=path):
                self.assertEqual(self.curl(self.url(path)), code)

    def test_index_redirect_and_content_types(self):
        status, headers, _ = self.request('GET', '/withindex/')
        self.assertEqual(status, 302)
        self.assertEqual(headers['Location'], '/withindex/index.html')
        status, headers, body = self.request('GET', headers['Location'])
        self.assertEqual((status, body), (200, b'<p>index</p>'))
        self.assertEqual(headers['Content-Type'], 'text/html')
        for path, kind in (('/PIC.JPG', 'image/jpeg'), ('/noext', 'application/octet-stream'),
                           ('/plain.txt', 'text/plain')):
            with self.subTest(path=path):
                self.assertEqual(self.request('GET', path)[1]['Content-Type'], kind)

    def test_authorization(self):
        good = basic(TEST_USER, TEST_PASSWORD)
        status, headers, body = self.request('GET', '/private/secret.txt', {'Authorization': good})
        self.assertEqual((status, body), (200, b'secret'))
        status, headers, _ = self.request('GET', '/private/secret.txt')
        self.assertEqual(status, 401)
        self.assertEqual(headers['WWW-Authenticate'], 'Basic realm="127.0.0.1"')
        started = time.monotonic()
        status, _, _ = self.request('GET', '/private/secret.txt', {'Authorization': basic(TEST_USER, 'wrong')})
        self.assertEqual(status, 401)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertEqual(self.request('GET', '/xauth/page.txt', {'Authorization': good})[0], 200)
        self.assertEqual(self.curl('-u', '%s:%s' % (TEST_USER, TEST_PASSWORD), self.url('/private/secret.txt')),
                         200)
        # The password never reaches a log, even at VERBOSE 2; the user does.
        logs = b''
        for name in glob.glob(self.server.path('logs', '*')):
            with open(name, 'rb') as f:
                logs += f.read()
        self.assertNotIn(TEST_PASSWORD.encode(), logs)
        self.assertNotIn(good.split()[1].encode(), logs)
        self.assertIn(b', test, [', logs)

    # --- files: ranges, conditions ---

    def test_byte_ranges(self):
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=0-99'})
        self.assertEqual((status, headers['Content-Range'], body), (206, 'bytes 0-99/1000', self.body[:100]))
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=-100'})
        self.assertEqual((status, body), (206, self.body[900:]))
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=900-2000'})
        self.assertEqual((headers['Content-Range'], body), ('bytes 900-999/1000', self.body[900:]))
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=5000-'})
        self.assertEqual((status, headers['Content-Range']), (416, 'bytes */1000'))
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=zz'})
        self.assertEqual((status, body), (200, self.body))
        status, headers, body = self.request('GET', '/empty.txt', {'Range': 'bytes=0-10'})
        self.assertEqual((status, headers['Content-Length'], body), (200, '0', b''))
        # Two ranges: a multipart answer whose length is exact.
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=0-9,20-29'})
        self.assertEqual(status, 206)
        self.assertTrue(headers['Content-Type'].startswith('multipart/byteranges; boundary='))
        boundary = headers['Content-Type'].split('=', 1)[1].encode()
        self.assertEqual(int(headers['Content-Length']), len(body))
        parts = body.split(b'--' + boundary)
        self.assertEqual(parts[-1], b'--\r\n')
        self.assertIn(b'Content-Range: bytes 0-9/1000\r\nContent-Length: 10\r\n\r\n' + self.body[:10], parts[1])
        self.assertIn(b'Content-Range: bytes 20-29/1000\r\nContent-Length: 10\r\n\r\n' + self.body[20:30], parts[2])

    def test_overlapping_ranges_are_joined(self):
        # Sixteen whole-file ranges: the file once, not sixteen times.
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=' + ','.join(['0-'] * 16)})
        self.assertEqual((status, headers['Content-Range'], body), (206, 'bytes 0-999/1000', self.body))
        status, headers, body = self.request('GET', '/plain.txt', {'Range': 'bytes=30-39,0-9,5-19'})
        self.assertEqual(status, 206)
        boundary = headers['Content-Type'].split('=', 1)[1].encode()
        parts = body.split(b'--' + boundary)
        self.assertEqual(len(parts), 4)
        self.assertIn(b'Content-Range: bytes 0-19/1000\r\nContent-Length: 20\r\n\r\n' + self.body[:20], parts[1])
        self.assertIn(b'Content-Range: bytes 30-39/1000\r\nContent-Length: 10\r\n\r\n' + self.body[30:40], parts[2])

    def test_entity_tags_follow_the_file(self):
        path = self.server.path('inetpub', 'changing.bin')
        write(path, b'a' * 100)
        status, headers, _ = self.request('GET', '/changing.bin')
        old, date = headers['ETag'], headers['Last-Modified']
        rows = [({'If-None-Match': old}, 304, b''),
                ({'If-None-Match': '"other", ' + old}, 304, b''),
                ({'If-None-Match': 'W/' + old}, 304, b''),
                ({'If-None-Match': '*'}, 304, b''),
                ({'If-None-Match': '"other"'}, 200, b'a' * 100),
                # If-None-Match decides alone, whatever the date says.
                ({'If-None-Match': '"other"', 'If-Modified-Since': date}, 200, b'a' * 100),
                ({'Range': 'bytes=90-', 'If-Range': old}, 206, b'a' * 10),
                ({'Range': 'bytes=90-', 'If-Range': date}, 206, b'a' * 10)]
        for headers_sent, code, body in rows:
            with self.subTest(headers=headers_sent):
                status, headers, got = self.request('GET', '/changing.bin', headers_sent)
                self.assertEqual((status, got), (code, body))
                self.assertEqual(headers['ETag'], old)
        # Changed within the same second and at the same size: a new tag, and
        # a resumed download gets the whole new file, never a slice of it.
        write(path, b'b' * 100)
        status, headers, _ = self.request('GET', '/changing.bin')
        self.assertNotEqual(headers['ETag'], old)
        new = headers['ETag']
        rows = [({'If-None-Match': old}, 200, b'b' * 100),
                ({'If-None-Match': new}, 304, b''),
                ({'Range': 'bytes=90-', 'If-Range': old}, 200, b'b' * 100),
                ({'Range': 'bytes=90-', 'If-Range': 'W/' + new}, 200, b'b' * 100),
                ({'Range': 'bytes=90-', 'If-Range': new}, 206, b'b' * 10)]
        for headers_sent, code, body in rows:
            with self.subTest(headers=headers_sent):
                status, _, got = self.request('GET', '/changing.bin', headers_sent)
                self.assertEqual((status, got), (code, body))

    def test_a_file_served_again_is_what_its_path_names_now(self):
        # Asked many times on one connection between changes, so that every
        # loop thread has served (and may keep open) the file the path named.
        outside = self.server.path('outside-secret.txt')
        write(outside, b'secret')
        never = self.server.path('inetpub', 'never-served.txt')
        os.symlink(outside, never)
        _, _, refused = self.request('GET', '/never-served.txt')
        path = self.server.path('inetpub', 'kept.txt')
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
        self.addCleanup(c.close)

        def get():
            c.request('GET', '/kept.txt')
            r = c.getresponse()
            return r.status, r.read()

        def rename_over(data):
            write(path + '.new', data)
            os.rename(path + '.new', path)

        def link_outside(_):
            os.unlink(path)
            os.symlink(outside, path)

        rows = [('rewritten in place', lambda d: write(path, d), b'other'),
                ('renamed over', rename_over, b'renamed'),
                ('a link out of the root', link_outside, None),
                ('deleted', lambda _: os.unlink(path), None)]
        for name, change, data in rows:
            with self.subTest(name):
                if os.path.lexists(path):
                    os.unlink(path)
                write(path, b'before')
                for _ in range(40):
                    self.assertEqual(get(), (200, b'before'))
                change(data)
                status, body = get()
                if data is None:
                    self.assertNotEqual(status, 200)
                    self.assertNotIn(b'secret', body)
                    if name == 'a link out of the root':
                        self.assertEqual(body, refused)
                else:
                    self.assertEqual((status, body), (200, data))

        # Served, then deleted and never asked for again: once the server is
        # idle no descriptor keeps the deleted file's space.
        gone = self.server.path('inetpub', 'gone.txt')
        write(gone, b'gone')
        for _ in range(40):
            c.request('GET', '/gone.txt')
            c.getresponse().read()
        os.unlink(gone)
        fds = '/proc/%d/fd' % self.server.proc.pid

        def held():
            names = []
            for fd in os.listdir(fds):
                try:
                    names.append(os.readlink(os.path.join(fds, fd)))
                except OSError:
                    pass
            return any(name.startswith(gone) for name in names)

        self.assertTrue(wait_for(lambda: not held(), 20))

    def test_conditional_get(self):
        status, headers, _ = self.request('GET', '/plain.txt')
        date = headers['Last-Modified']
        status, headers, body = self.request('GET', '/plain.txt', {'If-Modified-Since': date})
        self.assertEqual((status, headers['Content-Length'], body), (304, '0', b''))
        self.assertEqual(self.curl('-z', date, self.url('/plain.txt')), 304)
        other = time.strftime('%A, %d-%b-%y %H:%M:%S GMT', time.strptime(date, '%a, %d %b %Y %H:%M:%S GMT'))
        self.assertEqual(self.request('GET', '/plain.txt', {'If-Modified-Since': other})[0], 200)
        status, headers, body = self.request('HEAD', '/plain.txt')
        self.assertEqual((status, headers['Content-Length'], body), (200, '1000', b''))

    # --- PUT and DELETE ---

    def test_put_and_delete(self):
        if not CURL:
            self.skipTest('curl is not installed')
        auth = '%s:%s' % (TEST_USER, TEST_PASSWORD)
        upload = self.server.path('inetpub', 'upload')
        source = os.path.join(self.server.tmp, 'source.bin')
        write(source, b'A' * 70000)
        target = self.url('/upload/new.bin')
        self.assertEqual(self.curl('-T', source, target), 401)
        self.assertEqual(self.curl('-u', auth, '-T', source, target), 201)
        with open(os.path.join(upload, 'new.bin'), 'rb') as f:
            self.assertEqual(f.read(), b'A' * 70000)
        write(source, b'second')
        self.assertEqual(self.curl('-u', auth, '-T', source, target), 200)
        with open(os.path.join(upload, 'new.bin'), 'rb') as f:
            self.assertEqual(f.read(), b'second')
        # No ALLOW for PUT outside /upload.
        self.assertEqual(self.curl('-u', auth, '-T', source, self.url('/elsewhere.txt')), 405)
        self.assertFalse(os.path.exists(self.server.path('inetpub', 'elsewhere.txt')))
        # A script target is never written.
        self.assertEqual(self.curl('-u', auth, '-T', source, self.url('/upload/x.cgi')), 405)
        # Content-Range replaces those bytes and keeps the others.
        status, _, _ = self.request('PUT', '/upload/range.txt', {'Authorization': basic(TEST_USER, TEST_PASSWORD),
                                                                 'Content-Range': 'bytes 2-4/10'}, b'abc')
        self.assertEqual(status, 200)
        with open(os.path.join(upload, 'range.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'01abc56789')
        self.assertEqual(glob.glob(os.path.join(upload, '*.part')), [])
        # DELETE.
        self.assertEqual(self.curl('-X', 'DELETE', target), 401)
        self.assertEqual(self.curl('-u', auth, '-X', 'DELETE', target), 200)
        self.assertFalse(os.path.exists(os.path.join(upload, 'new.bin')))
        self.assertEqual(self.curl('-u', auth, '-X', 'DELETE', target), 404)
        self.assertEqual(self.curl('-u', auth, '-X', 'DELETE', self.url('/upload/full')), 409)
        self.assertTrue(os.path.exists(os.path.join(upload, 'full', 'keep.txt')))
        self.assertEqual(self.curl('-u', auth, '-X', 'DELETE', self.url('/plain.txt')), 405)

    def test_put_ranges_and_sizes_are_bounded(self):
        auth = {'Authorization': basic(TEST_USER, TEST_PASSWORD)}
        path = self.server.path('inetpub', 'upload', 'grow.txt')
        write(path, b'0123456789')
        rows = [('bytes 11-13/14', b'abc', 416, b'0123456789'),
                ('bytes 1099511627776-1099511627779/*', b'abcd', 416, b'0123456789'),
                ('bytes 10-12/13', b'abc', 200, b'0123456789abc'),
                # The size the file would reach counts against SIZELIMIT.
                ('bytes 13-100000/100001', b'x' * 99988, 413, b'0123456789abc'),
                ('bytes 13-99987/99988', b'x' * 99975, 200, b'0123456789abc' + b'x' * 99975)]
        for contentrange, body, code, after in rows:
            with self.subTest(contentrange=contentrange):
                status, headers, _ = self.request('PUT', '/upload/grow.txt',
                                                  dict(auth, **{'Content-Range': contentrange}), body)
                self.assertEqual(status, code)
                with open(path, 'rb') as f:
                    self.assertEqual(f.read(), after)
        self.assertEqual(self.request('PUT', '/upload/big.txt', auth, b'x' * 100001)[0], 413)
        self.assertFalse(os.path.exists(self.server.path('inetpub', 'upload', 'big.txt')))

    def test_expect_100_continue(self):
        auth = ('Authorization: %s\r\n' % basic(TEST_USER, TEST_PASSWORD)).encode()
        head = b'PUT /upload/continued.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n'
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            s.sendall(head + auth + b'\r\n')
            reader = s.makefile('rb')
            self.assertEqual(reader.readline(), b'HTTP/1.1 100 Continue\r\n')
            self.assertEqual(reader.readline(), b'\r\n')
            s.sendall(b'hello')
            self.assertEqual(reader.readline(), b'HTTP/1.1 201 OK\r\n')
        with open(self.server.path('inetpub', 'upload', 'continued.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'hello')
        # Refused from the head: the final answer at once, the body never asked for.
        rows = [(head + b'\r\n', b'HTTP/1.1 401 '),
                (b'PUT /upload/huge.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n'
                 b'Content-Length: 100001\r\n' + auth + b'\r\n', b'HTTP/1.1 413 '),
                (b'PUT /elsewhere.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n'
                 + auth + b'\r\n', b'HTTP/1.1 405 ')]
        for request, start in rows:
            with self.subTest(start=start):
                out = raw(self.port, request)
                self.assertTrue(out.startswith(start), out[:80])
                self.assertIn(b'Connection: close\r\n', out)
                self.assertNotIn(b'100 Continue', out)
        # curl waits for the word before it sends.
        source = os.path.join(self.server.tmp, 'continue.bin')
        write(source, b'C' * 90000)
        self.assertEqual(self.curl('-u', '%s:%s' % (TEST_USER, TEST_PASSWORD), '-H', 'Expect: 100-continue',
                                   '--expect100-timeout', '30', '-T', source, self.url('/upload/curl.bin')), 201)
        with open(self.server.path('inetpub', 'upload', 'curl.bin'), 'rb') as f:
            self.assertEqual(f.read(), b'C' * 90000)

    def test_short_put_body_keeps_the_old_file(self):
        upload = self.server.path('inetpub', 'upload')
        write(os.path.join(upload, 'old.txt'), b'old content')
        head = ('PUT /upload/old.txt HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: 100\r\n\r\n'
                % basic(TEST_USER, TEST_PASSWORD)).encode()
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            s.sendall(head + b'only part')
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        self.assertTrue(wait_for(lambda: not glob.glob(os.path.join(upload, 'old.txt.*'))))
        with open(os.path.join(upload, 'old.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'old content')

    # --- listings ---

    def test_listing_order_and_links(self):
        status, headers, body = self.request('GET', '/listing')
        self.assertEqual(status, 200)
        text = body.decode()
        links = [part.split('"', 1)[0] for part in text.split('<a href="')[1:]]
        self.assertEqual(links, ['/listing/../', '/listing/a/', '/listing/b/', '/listing/space+name.txt',
                                 '/listing/welcome.msg', '/listing/x', '/listing/y'])
        self.assertIn('<pre>2 Kb</pre>', text)
        self.assertIn('Hello &lt;b&gt;there&lt;/b&gt;', text)
        self.assertEqual(int(headers['Content-Length']), len(body))
        self.assertEqual(self.request('GET', '/listing/space+name.txt')[2], b's')
        status, _, body = self.request('GET', '/xss/')
        self.assertIn(b'&lt;img src=x onerror=alert(1)&gt;.txt', body)
        self.assertIn(b'href="/xss/%3Cimg+src=x+onerror=alert(1)%3E.txt"', body)
        self.assertNotIn(b'<img', body)
        self.assertEqual(self.request('GET', '/xss/%3Cimg+src=x+onerror=alert(1)%3E.txt')[2], b'not a picture')

    # --- connections and framing ---

    def test_keep_alive_and_versions(self):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
        c.request('GET', '/plain.txt')
        r1 = c.getresponse()
        r1.read()
        c.request('GET', '/a..b.txt')
        r2 = c.getresponse()
        self.assertEqual(r2.read(), b'dots')
        c.close()
        self.assertIsNotNone(r1.getheader('Server'))
        self.assertIsNotNone(r1.getheader('Date'))
        self.assertIsNone(r2.getheader('Server'))
        self.assertEqual((r1.getheader('Connection'), r2.getheader('Connection')), ('Keep-Alive', 'Keep-Alive'))
        # Pipelined: both answers, in order, then the close asked for.
        out = raw(self.port, b'GET /a..b.txt HTTP/1.1\r\nHost: x\r\n\r\n'
                             b'GET /noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        self.assertEqual(out.count(b'HTTP/1.1 200 OK'), 2)
        self.assertTrue(out.endswith(b'raw'))
        # HTTP/1.0 closes unless asked to keep the connection.
        out = raw(self.port, b'GET /a..b.txt HTTP/1.0\r\n\r\n')
        self.assertTrue(out.startswith(b'HTTP/1.0 200 OK\r\n'))
        self.assertIn(b'Connection: close\r\n', out)
        out = raw(self.port, b'GET /a..b.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n', timeout=2)
        self.assertIn(b'Connection: Keep-Alive\r\n', out)
        self.assertTrue(out.endswith(b'<still open>'))
        # No version: HTTP/0.9 in the status line, no keep-alive.
        out = raw(self.port, b'get /a..b.txt\r\n\r\n')
        self.assertTrue(out.startswith(b'HTTP/0.9 200 OK\r\n'))
        self.assertIn(b'Connection: close\r\n', out)

    def test_pipelined_burst_larger_than_one_read(self):
        # 120 requests of about 600 bytes arrive as one burst: more than one
        # read takes, and every one is answered in order.
        pad = b'X-Pad: ' + b'p' * 560 + b'\r\n'
        burst = b''.join(b'GET /a..b.txt?%d HTTP/1.1\r\nHost: x\r\n%s\r\n' % (i, pad) for i in range(119))
        burst += b'GET /noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'
        self.assertGreater(len(burst), 64 * 1024)
        out = raw(self.port, burst, timeout=30)
        self.assertEqual(out.count(b'HTTP/1.1 200 OK'), 120)
        self.assertTrue(out.endswith(b'raw'))

    def test_framing_table(self):
        long_target = b'/' + b'a' * 9000
        rows = [
            (b'GET ' + long_target + b' HTTP/1.1\r\n\r\n', 414),
            (b'GET / HTTP/1.1\r\nX-Long: ' + b'b' * 9000 + b'\r\n\r\n', 431),
            (b'GET / HTTP/1.1\r\n' + b'X-A: 1\r\n' * 101 + b'\r\n', 431),
            (b'GET / HTTP/1.1\r\nHost : x\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nno colon here\r\n\r\n', 400),
            (b'POST /plain.txt HTTP/1.1\r\nContent-Length: 12a\r\n\r\n', 400),
            (b'POST /plain.txt HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd', 400),
            (b'GET\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nHost: a/b\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nHost: a\\b\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n', 400),
            (b'GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n', 400),
            (b'GET / HTTP/9\r\n\r\n', 400),
            (b'POST /plain.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n', 411),
            (b'POST /plain.txt HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n', 501),
            (b'POST /plain.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n', 400),
            (b'FOO / HTTP/1.1\r\nX-Echo: marker\r\n\r\n', 501),
            (b'TRACE / HTTP/1.1\r\nHost: x\r\nX-Echo: marker\r\n\r\n', 501),
            (b'GET /plain.txt HTTP/1.1\r\nX-Echo: marker\r\n\r\n', 400),
            (b'PUT /upload/e.txt HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\nm', 417),
        ]
        for request, code in rows:
            with self.subTest(request=request[:60]):
                out = raw(self.port, request + b'GET /a..b.txt HTTP/1.1\r\n\r\n')
                self.assertTrue(out.startswith(b'HTTP/1.1 %d ' % code), out[:80])
                self.assertIn(b'Connection: close\r\n', out)
                self.assertEqual(out.count(b'HTTP/1.1 '), 1)   # the connection closed after it
                self.assertNotIn(b'marker', out)
        out = raw(self.port, b'OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertTrue(out.startswith(b'HTTP/1.0 501\r\nConnection: close\r\n\r\n<html>'))
        self.assertEqual(raw(self.port, b'CONNECT example.org:443 HTTP/1.1\r\n\r\n'), b'')

    def test_no_request_is_taken_from_a_body(self):
        smuggled = b'GET /private/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n'
        out = raw(self.port, b'POST /a..b.txt HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % len(smuggled) +
                  smuggled + b'GET /noext HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        self.assertEqual(out.count(b'HTTP/1.1 '), 2)
        self.assertNotIn(b'HTTP/1.1 401', out)  # a status, not hex digits of an ETag
        self.assertTrue(out.endswith(b'raw'))
        # A body over 64 KiB that nobody wants: the answer, then the close.
        big = b'x' * (70 * 1024)
        out = raw(self.port, b'POST /noext HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % len(big) + big +
                  b'GET /a..b.txt HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertTrue(out.startswith(b'HTTP/1.1 200 OK'))
        self.assertIn(b'Connection: close\r\n', out)
        self.assertEqual(out.count(b'HTTP/1.1 '), 1)

    def test_access_log_lines(self):
        self.request('GET', '/plain.txt?q=1', {'User-Agent': 'agent "quoted"'})
        def line():
            for name in glob.glob(self.server.path('logs', 'web*')):
                with open(name, 'rb') as f:
                    for text in f.read().split(b'\n'):
                        if b'"GET /plain.txt?q=1 HTTP/1.1", 200, ' in text:
                            return text
            return None
        self.assertTrue(wait_for(line))
        self.assertTrue(line().endswith(b'"http://127.0.0.1/", "agent \\x22quoted\\x22"'), line())

    # --- a browser ---

    def chromium_dom(self, path):
        if not CHROMIUM:
            self.skipTest('chromium is not installed: the browser checks are skipped')
        profile = tempfile.mkdtemp(prefix='wdchrome-', dir=self.server.tmp)
        out = subprocess.run([CHROMIUM, '--headless', '--no-sandbox', '--disable-gpu',
                              '--disable-background-networking', '--disable-component-update', '--disable-sync',
                              '--no-first-run', '--user-data-dir=' + profile, '--dump-dom', self.url(path)],
                             capture_output=True, text=True, timeout=120)
        return out.stdout

    def test_chromium_shows_hostile_name_as_text_and_renders_404(self):
        dom = self.chromium_dom('/xss/')
        self.assertIn('&lt;img src=x onerror=alert(1)&gt;.txt', dom)
        self.assertNotIn('<img', dom)
        dom = self.chromium_dom('/does-not-exist')
        self.assertIn('<b>404 NOT FOUND</b>', dom)


class HttpsOnAdminPort(unittest.TestCase):
    def test_tls_at_once_when_https_port_is_the_admin_port(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        key, cert = server.path('data', 'server.key'), server.path('data', 'server.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj',
                        '/CN=localhost', '-keyout', key, '-out', cert], check=True, capture_output=True)
        server.config_port('wdweb.txt', 'HTTPS_PORT', 'admin')
        server.start()
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection('127.0.0.1', server.ports['admin'], timeout=30, context=context)
        c.request('GET', '/index.html')
        r = c.getresponse()
        body = r.read()
        self.assertEqual(r.status, 200)
        self.assertIn(b'Wendrake', body)
        self.assertEqual(r.getheader('Server'), 'Harrowin-WEB (SSL)')
        self.assertIsNone(r.getheader('Upgrade'))
        c.request('GET', '/index.html', headers={'Range': 'bytes=0-4'})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (206, body[:5]))
        c.close()
        # The plain port stays plain.
        c = http.client.HTTPConnection('127.0.0.1', server.ports['http'], timeout=30)
        c.request('GET', '/index.html')
        self.assertEqual(c.getresponse().getheader('Server'), 'Harrowin-WEB')
        c.close()
        server.stop()


class HttpBusy(unittest.TestCase):
    def test_over_the_connection_limit_is_503(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdweb.txt', 'MAXSERVERS', '1')
        server.start()
        port = server.ports['http']
        # The start-up probes may still hold the one place for a moment.
        connections = []

        def admitted():
            s = socket.create_connection(('127.0.0.1', port), timeout=10)
            connections.append(s)
            s.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n')
            return s.recv(4096).startswith(b'HTTP/1.1 200 OK')
        self.assertTrue(wait_for(admitted))
        with connections[-1]:
            out = raw(port, b'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertTrue(out.startswith(b'HTTP/1.0 503 SERVICE UNAVAILABLE\r\n'), out[:60])
            self.assertIn(b'<b>503 SERVICE UNAVAILABLE</b>', out)
        for c in connections:
            c.close()
        server.stop()


class HttpTimeouts(unittest.TestCase):
    def test_quiet_and_dribbling_connections_end_after_the_timeout(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdweb.txt', 'HTTPTIMEOUT', '1')   # connections wait 6 seconds
        server.start()
        port = server.ports['http']
        quiet = socket.create_connection(('127.0.0.1', port), timeout=30)
        quiet.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertTrue(quiet.recv(65536).startswith(b'HTTP/1.1 200 OK'))
        dribbling = socket.create_connection(('127.0.0.1', port), timeout=30)
        dribbling.sendall(b'GET /index.html HTTP/1.1\r\n')
        started = time.monotonic()
        dribble_closed = None
        while time.monotonic() - started < 20 and dribble_closed is None:
            try:
                dribbling.sendall(b'X: 1\r\n')
            except OSError:
                dribble_closed = time.monotonic() - started
            time.sleep(0.5)
        self.assertIsNotNone(dribble_closed, 'a head sent a line at a time kept the connection')
        self.assertLess(dribble_closed, 15)
        self.assertEqual(quiet.recv(65536), b'')   # the quiet one was closed meanwhile
        self.assertGreater(time.monotonic() - started, 4)
        quiet.close()
        dribbling.close()
        server.stop()


class HttpConfigChange(unittest.TestCase):
    def test_a_changed_permit_list_holds_for_a_kept_alive_connection(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.start()
        c = http.client.HTTPConnection('127.0.0.1', server.ports['http'], timeout=30)
        self.addCleanup(c.close)

        def get():
            c.request('GET', '/index.html')
            r = c.getresponse()
            r.read()
            return r.status

        self.assertEqual(get(), 200)
        self.assertEqual(get(), 200)
        server.config('wdweb.txt', 'PERMIT', '10.9.9.9')
        deadline = time.monotonic() + 30
        status = 200
        while status == 200 and time.monotonic() < deadline:
            status = get()
            if status == 200:
                time.sleep(0.2)
        self.assertEqual(status, 403)
        server.stop()


if __name__ == '__main__':
    unittest.main()
