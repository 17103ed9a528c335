"""Extension libraries through the real program: the example library built
with the project answers GET, reads a body, shows server variables; a
library loads once; missing ones fail every time without harm; handles end
with their call; libraries outside the CGI root never load."""

import http.client
import os
import shutil
import socket
import subprocess
import unittest

from test_http_event_loops import read_to_end
from wdharness import BINARY_DIR, WdServer, wait_for

CURL = shutil.which('curl')
EXAMPLE = os.path.join(BINARY_DIR, 'examples', 'echo.so')


class HttpExtensions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(EXAMPLE):
            raise unittest.SkipTest('the example extension is not built')
        cls.server = WdServer()
        s = cls.server
        cgi = s.path('cgi-bin')
        web = s.path('inetpub')
        os.makedirs(cgi, exist_ok=True)
        for name in ('echo.so', 'count.so', 'keep.so'):
            shutil.copy(EXAMPLE, os.path.join(cgi, name))
        os.makedirs(s.path('ext'))
        shutil.copy(EXAMPLE, s.path('ext', 'mapped.so'))
        shutil.copy(EXAMPLE, os.path.join(web, 'loose.so'))
        with open(os.path.join(cgi, 'text.so'), 'w') as f:
            f.write('not a library\n')
        for name in ('page.isa', 'x.gone'):
            with open(os.path.join(web, name), 'w') as f:
                f.write('data\n')
        with open(s.path('data', 'wdweb.txt'), 'a') as f:
            f.write('\nCGIROOT ../cgi-bin\nALLCGI\nISAPI .isa %s\nISAPI .gone %s\n'
                    % (s.path('ext', 'mapped.so'), s.path('ext', 'missing.so')))
        s.start()
        cls.port = s.ports['http']

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, path, headers=None, method='GET', body=None):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def test_get_and_server_variables(self):
        status, body = self.get('/cgi-bin/echo.so')
        self.assertEqual(status, 200)
        self.assertIn(b'hello from the extension\n', body)
        headers = {'Host': 'example.test', 'User-Agent': 'ua/1', 'Accept': 'x/y',
                   'Authorization': 'Basic bm9ib2R5OnNlY3JldA=='}
        translated = os.path.realpath(os.path.join(self.server.path('cgi-bin'), 'echo.so'))
        cases = [
            ('http_host', 'http_host=example.test'),  # the name is upper-cased
            ('SERVER_NAME', 'SERVER_NAME=example.test'),
            ('SERVER_SOFTWARE', 'SERVER_SOFTWARE=Harrowin-WEB'),
            ('REQUEST_METHOD', 'REQUEST_METHOD=GET'),
            ('QUERY_STRING', 'QUERY_STRING=var=QUERY_STRING'),
            ('PATH_TRANSLATED', 'PATH_TRANSLATED=' + translated),
            ('HTTP_AUTHORIZATION', 'HTTP_AUTHORIZATION=Basic bm9ib2R5OnNlY3JldA=='),
            ('HTTP_ACCEPT', 'HTTP_ACCEPT failed size=0'),  # a header outside the 22
            ('NO_SUCH', 'NO_SUCH failed size=0'),
        ]
        for name, line in cases:
            with self.subTest(name=name):
                status, body = self.get('/cgi-bin/echo.so?var=' + name, headers)
                self.assertEqual((status, body), (200, (line + '\n').encode()))

    def test_head_sends_the_head_alone(self):
        # The library answers HEAD as GET; of its answer only the head goes
        # out, so no client reads the body as its next answer.
        answers = {}
        for method in (b'GET', b'HEAD'):
            with socket.create_connection(('127.0.0.1', self.port), timeout=30) as s:
                s.sendall(method + b' /cgi-bin/echo.so HTTP/1.0\r\n\r\n')
                answers[method] = read_to_end(s)
        head, _, body = answers[b'GET'].partition(b'\r\n\r\n')
        self.assertIn(b'hello from the extension', body)
        self.assertEqual(answers[b'HEAD'], head + b'\r\n\r\n')

    def test_body_through_readclient(self):
        if not CURL:
            self.skipTest('curl is not installed')
        data = os.urandom(100000)
        path = os.path.join(self.server.tmp, 'body.bin')
        with open(path, 'wb') as f:
            f.write(data)
        out = subprocess.run([CURL, '-s', '-H', 'Expect:', '--data-binary', '@' + path,
                              'http://127.0.0.1:%d/cgi-bin/echo.so' % self.port],
                             capture_output=True, timeout=60).stdout
        self.assertEqual(out, b'length=100000\n' + data)

    def test_callbacks_refuse(self):
        # A too-small buffer: the call fails, says the room needed, copies
        # nothing; no service request is served.
        self.assertEqual(self.get('/cgi-bin/echo.so?small'), (200, b'ok=0 size=13 buffer=xxxx\n'))
        self.assertEqual(self.get('/cgi-bin/echo.so?support'), (200, b'support=0\n'))

    def test_handle_ends_with_its_call(self):
        status, body = self.get('/cgi-bin/keep.so?keep')  # answered pending
        self.assertEqual(status, 200)
        status, body = self.get('/cgi-bin/keep.so?stale')
        self.assertEqual(body, b'kept=1 write=0 variable=0 read=0\n')

    def test_library_stays_loaded(self):
        first = self.get('/cgi-bin/count.so')[1]
        second = self.get('/cgi-bin/count.so')[1]
        self.assertTrue(first.endswith(b'calls=1\n'), first)
        self.assertTrue(second.endswith(b'calls=2\n'), second)

    def test_unusable_libraries_fail_every_time(self):
        for path in ('/x.gone', '/cgi-bin/text.so'):
            with self.subTest(path=path):
                for _ in range(2):
                    self.assertEqual(self.get(path), (500, b''))
        self.assertTrue(self.server.running())
        missing = self.server.path('ext', 'missing.so')
        self.assertTrue(wait_for(lambda: 'Error: DLL %s not found' % missing in self.server.read_output(), 10))
        # The failed load is remembered: one attempt for both requests.
        self.assertEqual(self.server.read_output().count('Error: DLL %s not found' % missing), 1)

    def test_where_libraries_load_from(self):
        # A library in the web root (ALLCGI on) never runs.
        status, body = self.get('/loose.so')
        self.assertEqual(status, 404)
        self.assertNotIn(b'hello', body)
        # An ISAPI line names a library anywhere; the target is the page.
        page = os.path.realpath(os.path.join(self.server.path('inetpub'), 'page.isa'))
        self.assertEqual(self.get('/page.isa?var=PATH_TRANSLATED'), (200, ('PATH_TRANSLATED=%s\n' % page).encode()))


if __name__ == '__main__':
    unittest.main()
