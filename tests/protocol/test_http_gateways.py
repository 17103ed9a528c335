"""Web gateways through the real program: CGI programs in a CGI root (the
CGI/1.1 contract, head rules, streaming, the time limit) and script pages
with their form input."""

import base64
import glob
import http.client
import os
import shutil
import socket
import subprocess
import time
import unittest

from wdharness import TEST_PASSWORD, TEST_USER, WdServer, wait_for

CURL = shutil.which('curl')

WEB_RULES = '''
CGIROOT ../cgi-bin
SCRIPTTIMEOUT 4
SSI .shtml
ALLCGI
USERROOT ../users
USERCGI
SIZELIMIT 300000
'''

# Directive lines of server-side includes and what each page becomes.
SSI_CASES = [
    (b'<p><!--#echo var="HTTP_USER_AGENT" --></p>\n', b'<p>a&lt;b&quot;</p>\n'),
    (b'<!--#config timefmt="%Y" -->[<!--#echo var=LAST_MODIFIED -->]\n', b'[2001]\n'),
    (b'x<!--#echo var=NOSUCH -->y\n', b'xy\n'),
    (b'<!--#include file="part.html" -->!\n', b'part:deeper\n!\n'),
    (b'<!--#include virtual="/inc/v.html" -->\n', b'virtual\n\n'),
    (b'[<!--#include file="../data/wdweb.txt" -->]\n', b'[]\n'),
    (b'[<!--#include virtual="/../data/wdweb.txt" -->]\n', b'[]\n'),
    (b'[<!--#include file="out.html" -->]\n', b'[]\n'),
    (b'[<!--#exec cmd="prog.sh" -->]\n', b'[&lt;b&gt;\n]\n'),
    (b'[<!--#exec cgi="/body.sh" -->]\n', b'[cgi body\n]\n'),
    (b'[<!--#exec cmd="../cgi-bin/body.sh" -->]\n', b'[]\n'),
    (b'<!--#include file="part.html" --><!--#exec cmd="prog.sh" -->\n',
     b'<!--#include file="part.html" -->&lt;b&gt;\n\n'),
    (b'a<!--#echo var=NOSUCH b\n', b'a'),
    # A kind found earlier in the order wins; an earlier directive of a later
    # kind is then plain text.
    (b'<!--#echo var=X -->a<!--#config timefmt="%Y" -->b<!--#echo var=X -->c\n' * 3,
     b'<!--#echo var=X -->abc\n' * 3),
]

ENV_SH = b'''#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
printf 'ARG1=%s\\n' "$1"
printf 'ARGC=%s\\n' "$#"
printf 'CWD=%s\\n' "$(pwd)"
env
'''

# Answers per QUERY_STRING, to try the head rules.
HEAD_SH = b'''#!/bin/sh
case "$QUERY_STRING" in
location) printf 'Location: /elsewhere\\n\\n' ;;
status) printf 'Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone' ;;
bare) printf 'Status: 500\\n\\n' ;;
length) printf 'Content-Length: 5\\n\\nhelloEXTRA' ;;
short) printf 'Content-Length: 10\\n\\nhi' ;;
onechar) printf 'X\\nbody\\r\\n' ;;
nohead) printf 'no blank line' ;;
big) head -c 70000 /dev/zero | tr '\\0' 'a' ;;
esac
'''

FORM_PY = b'''import sys, warnings
warnings.simplefilter('ignore')
import cgi
form = cgi.FieldStorage()
sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')
for key in sorted(form.keys()):
    item = form[key]
    if item.filename:
        data = item.file.read()
        sys.stdout.write('%s=file:%s:%d:%d\\n' % (key, item.filename, len(data), sum(data) % 65536))
    else:
        sys.stdout.write('%s=%s\\n' % (key, item.value))
'''

# Writes 200 KiB before it reads its input: neither side may wait forever.
WRITEFIRST_SH = b'''#!/bin/sh
printf 'Content-Type: text/plain\\n\\n'
head -c 204800 /dev/zero | tr '\\0' 'w'
printf '\\nread=%s\\n' "$(wc -c | tr -d ' ')"
'''

SLEEP_SH = b'''#!/bin/sh
echo $$ > "$SCRIPT_DIR_PIDFILE"
sleep 60 &
echo $! >> "$SCRIPT_DIR_PIDFILE"
wait
'''


def write(path, data, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)


def raw(port, data, timeout=20):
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


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return True if f.read() else False
    except OSError:
        return False


class HttpGateways(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        with open(cls.server.path('data', 'wdweb.txt'), 'a') as f:
            f.write(WEB_RULES)
        cgi = cls.server.path('cgi-bin')
        cls.cgi = cgi
        write(os.path.join(cgi, 'env.sh'), ENV_SH)
        write(cls.server.path('users', TEST_USER, 'public_html', 'env.sh'), ENV_SH)
        write(os.path.join(cgi, 'head.sh'), HEAD_SH)
        write(os.path.join(cgi, 'form.py'), FORM_PY)
        write(os.path.join(cgi, 'writefirst.sh'), WRITEFIRST_SH)
        pidfile = os.path.join(cls.server.tmp, 'sleep.pids')
        cls.pidfile = pidfile
        write(os.path.join(cgi, 'sleep.sh'), SLEEP_SH.replace(b'"$SCRIPT_DIR_PIDFILE"', pidfile.encode()))
        write(os.path.join(cgi, 'bin', 'cannot.cgi'), b'not a program', 0o644)
        write(os.path.join(cgi, 'page.wds'), b'keep\n', 0o644)
        write(os.path.join(cgi, 'raw.nph_wds'), b'keep\n', 0o644)
        web = cls.server.path('inetpub')
        for i, (line, _) in enumerate(SSI_CASES):
            write(os.path.join(web, 'ssi', 't%d.shtml' % i), line, 0o644)
        write(os.path.join(web, 'ssi', 'part.html'), b'part:<!--#include file="deeper.html" -->', 0o644)
        write(os.path.join(web, 'ssi', 'deeper.html'), b'deeper\n', 0o644)
        write(os.path.join(web, 'inc', 'v.html'), b'virtual\n', 0o644)
        write(os.path.join(web, 'ssi', 'self.shtml'), b's<!--#include file="self.shtml" -->\n', 0o644)
        write(os.path.join(web, 'ssi', 'prog.sh'), b'#!/bin/sh\necho "<b>"\n')
        write(os.path.join(cgi, 'body.sh'), b'#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\ncgi body\\n"\n')
        cls.marker = os.path.join(cls.server.tmp, 'stored.marker')
        write(os.path.join(cgi, 'store.sh'), b'#!/bin/sh\ncat >/dev/null\necho stored > %s\n'
              b'printf "Content-Type: text/plain\\r\\n\\r\\nstored\\n"\n' % cls.marker.encode())
        os.symlink(cls.server.path('data', 'wdweb.txt'), os.path.join(web, 'ssi', 'out.html'))
        os.utime(os.path.join(web, 'ssi', 't1.shtml'), (978350400, 978350400))  # mid 2001
        cls.server.start()
        cls.port = cls.server.ports['http']

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def get(self, path, headers=None, method='GET', body=None):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.reason, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def curl(self, *args):
        if not CURL:
            self.skipTest('curl is not installed')
        out = subprocess.run([CURL, '-s', '-g', '-H', 'Expect:'] + list(args), capture_output=True, timeout=60)
        return out.stdout

    def test_contract_argv_and_environment(self):
        query = b"a=1&b=2;c=$(id)%20x'\"y"
        reply = raw(self.port, b'GET /cgi-bin/env.sh/more/info?' + query + b' HTTP/1.0\r\n'
                    b'Host: example.test\r\nProxy: http://evil.test/\r\nUser-Agent: ua/1\r\n'
                    b'Cookie: k=v\r\nAuthorization: Basic bm9ib2R5OnNlY3JldA==\r\n\r\n')
        head, _, body = reply.partition(b'\r\n\r\n')
        self.assertTrue(head.startswith(b'HTTP/1.0 200 OK\r\n'), head)
        self.assertIn(b'Connection: close\r\n', head)
        self.assertIn(b'Server: Harrowin-WEB\r\n', head)
        lines = body.decode('latin-1').split('\n')
        env = dict(l.split('=', 1) for l in lines if '=' in l)
        self.assertEqual(env['ARG1'], query.decode())
        self.assertEqual(env['ARGC'], '1')
        self.assertEqual(env['QUERY_STRING'], query.decode())
        self.assertEqual(env['CWD'], os.path.realpath(self.cgi))
        self.assertEqual(os.path.realpath(env['PATH_TRANSLATED']), os.path.realpath(os.path.join(self.cgi, 'env.sh')))
        self.assertEqual(env['PATH_INFO'], '/more/info')
        expected = {'GATEWAY_INTERFACE': 'CGI/1.1', 'REQUEST_METHOD': 'GET', 'SERVER_PROTOCOL': 'http',
                    'SERVER_SOFTWARE': 'Harrowin-WEB', 'SERVER_NAME': 'example.test', 'HTTP_HOST': 'example.test',
                    'HTTP_USER_AGENT': 'ua/1', 'HTTP_COOKIE': 'k=v', 'CONTENT_LENGTH': '0',
                    'AUTH_TYPE': 'Basic', 'HTTP_AUTHORIZATION': 'Basic bm9ib2R5OnNlY3JldA==',
                    'REMOTE_ADDR': '127.0.0.1', 'REMOTE_USER': '', 'SERVER_PORT': str(self.port),
                    'PATH': '/usr/local/bin:/usr/bin:/bin'}
        for k, v in expected.items():
            self.assertEqual(env.get(k), v, k)
        # Only the contract's variables: no header of the client's own, and
        # nothing of the server's environment.
        self.assertNotIn('HTTP_PROXY', env)
        self.assertNotIn('HOME', env)

    def test_head_rules(self):
        cases = [
            # query, status line, expected head lines, body
            ('location', b'HTTP/1.0 302 REDIRECTED', [b'Location: /elsewhere', b'Connection: close'], b''),
            ('status', b'HTTP/1.0 404 Not Found', [b'Status: 404 Not Found', b'Content-Type: text/plain'], b'gone'),
            ('bare', b'HTTP/1.0 500 ', [b'Status: 500'], b''),
            ('length', b'HTTP/1.0 200 OK', [b'Content-Length: 5'], b'hello'),
            ('onechar', b'HTTP/1.0 200 OK', [b'Connection: close'], b'body\r\n'),
            ('nohead', b'HTTP/1.0 500 Server Error', [b'Content-Length: 0'], b''),
            ('big', b'HTTP/1.0 500 Server Error', [b'Content-Length: 0'], b''),
        ]
        for query, statusline, lines, body in cases:
            with self.subTest(query=query):
                reply = raw(self.port, b'GET /cgi-bin/head.sh?%s HTTP/1.0\r\n\r\n' % query.encode())
                head, _, rest = reply.partition(b'\r\n\r\n')
                headlines = head.split(b'\r\n')
                self.assertEqual(headlines[0], statusline)
                for l in lines:
                    self.assertIn(l, headlines)
                self.assertEqual(rest, body)
        # The access log says 500 for a program that gave no head.
        def logged():
            for name in glob.glob(self.server.path('logs', 'web*')):
                with open(name, 'rb') as f:
                    if b'"GET /cgi-bin/head.sh?nohead HTTP/1.0", 500, ' in f.read():
                        return True
            return False
        self.assertTrue(wait_for(logged, 10))

    def test_content_length_keeps_alive_and_short_body_closes(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=20) as s:
            s.sendall(b'GET /cgi-bin/head.sh?length HTTP/1.1\r\nHost: h\r\n\r\n'
                      b'HEAD /cgi-bin/head.sh?length HTTP/1.1\r\nHost: h\r\n\r\n'
                      b'GET /cgi-bin/head.sh?short HTTP/1.1\r\nHost: h\r\n\r\n')
            data = b''
            while True:
                b = s.recv(65536)
                if not b:
                    break
                data += b
        replies = data.split(b'HTTP/1.1 ')
        self.assertEqual(len(replies), 4, data)
        self.assertTrue(replies[1].endswith(b'\r\n\r\nhello'), replies[1])
        self.assertNotIn(b'Connection: close', replies[1])
        self.assertTrue(replies[2].endswith(b'Content-Length: 5\r\n\r\n'), replies[2])
        self.assertTrue(replies[3].endswith(b'\r\n\r\nhi'), replies[3])

    def test_form_post_and_upload(self):
        out = self.curl('-d', 'name=Ann+Lee&x=%21', 'http://127.0.0.1:%d/cgi-bin/form.py?q=1' % self.port)
        self.assertEqual(out, b'name=Ann Lee\nq=1\nx=!\n')
        data = bytes(range(256)) * 4096  # 1 MiB
        path = os.path.join(self.server.tmp, 'up.bin')
        with open(path, 'wb') as f:
            f.write(data)
        out = self.curl('-F', 'note=hi', '-F', 'f=@%s;filename=up.bin' % path,
                        'http://127.0.0.1:%d/cgi-bin/form.py' % self.port)
        self.assertEqual(out, b'f=file:up.bin:%d:%d\nnote=hi\n' % (len(data), sum(data) % 65536))

    def test_program_writing_before_reading(self):
        body = b'r' * 300000
        path = os.path.join(self.server.tmp, 'body.bin')
        with open(path, 'wb') as f:
            f.write(body)
        out = self.curl('--data-binary', '@' + path, 'http://127.0.0.1:%d/cgi-bin/writefirst.sh' % self.port)
        self.assertEqual(out, b'w' * 204800 + b'\nread=300000\n')

    def test_program_that_cannot_start(self):
        status, reason, headers, body = self.get('/cgi-bin/bin/cannot.cgi')
        self.assertEqual((status, reason, body), (500, 'Server Error', b''))

    def test_time_limit_ends_the_process_group(self):
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        started = time.monotonic()
        reply = raw(self.port, b'GET /cgi-bin/sleep.sh HTTP/1.0\r\n\r\n', timeout=30)
        self.assertNotIn(b'<still open>', reply)
        self.assertLess(time.monotonic() - started, 25)
        with open(self.pidfile) as f:
            pids = [int(x) for x in f.read().split()]
        self.assertEqual(len(pids), 2)
        # The shell and its sleeping child are gone, and reaped.
        self.assertTrue(wait_for(lambda: not any(alive(p) for p in pids), 10), pids)

    def test_user_program_gets_no_credentials(self):
        creds = base64.b64encode(('%s:%s' % (TEST_USER, TEST_PASSWORD)).encode())
        reply = raw(self.port, b'GET /~%s/env.sh HTTP/1.0\r\nAuthorization: Basic %s\r\n\r\n'
                    % (TEST_USER.encode(), creds))
        head, _, body = reply.partition(b'\r\n\r\n')
        self.assertTrue(head.startswith(b'HTTP/1.0 200 OK\r\n'), head)
        env = dict(l.split('=', 1) for l in body.decode('latin-1').split('\n') if '=' in l)
        self.assertIn('GATEWAY_INTERFACE', env)
        self.assertNotIn('HTTP_AUTHORIZATION', env)
        self.assertEqual(env.get('REMOTE_USER'), '')
        self.assertNotIn(creds, body)
        self.assertNotIn(TEST_PASSWORD.encode(), body)

    # --- script pages ---

    def test_script_page_body_over_sizelimit(self):
        # Refused from its head alone: no status line of the page goes first.
        reply = raw(self.port, b'POST /cgi-bin/page.wds HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded'
                    b'\r\nContent-Length: 300001\r\n\r\n')
        self.assertTrue(reply.startswith(b'HTTP/1.0 413 '), reply)
        self.assertEqual(reply.count(b'HTTP/1.0 '), 1, reply)

    def test_script_page_never_runs_on_a_cut_body(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=20) as s:
            s.sendall(b'POST /cgi-bin/page.wds HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n'
                      b'Content-Length: 1000\r\n\r\nnote=only+part')
            s.shutdown(socket.SHUT_WR)
            reply = s.makefile('rb').read()
        self.assertTrue(reply.startswith(b'HTTP/1.0 400 '), reply[:80])

    def test_program_never_acts_on_a_cut_body(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=20) as s:
            s.sendall(b'POST /cgi-bin/store.sh HTTP/1.0\r\nContent-Length: 1000\r\n\r\nonly part')
            s.shutdown(socket.SHUT_WR)
            # The answer comes once the program is gone.
            reply = s.makefile('rb').read()
        self.assertFalse(reply.startswith(b'HTTP/1.0 200'), reply[:80])
        self.assertFalse(os.path.exists(self.marker))
        # A whole body reaches it.
        r = self.get('/cgi-bin/store.sh', method='POST', body=b'whole')
        self.assertEqual((r[0], r[3]), (200, b'stored\n'))
        self.assertTrue(os.path.exists(self.marker))

    def test_script_page_heads(self):
        reply = raw(self.port, b'GET /cgi-bin/page.wds?a=1 HTTP/1.0\r\n\r\n')
        self.assertTrue(reply.startswith(b'HTTP/1.0 200 OK\r\nServer: Harrowin-WEB\r\n'), reply)
        self.assertTrue(reply.endswith(b'Connection: close\r\n'), reply)
        # The ".nph_" form writes its own head: the server sends nothing.
        self.assertEqual(raw(self.port, b'GET /cgi-bin/raw.nph_wds HTTP/1.0\r\n\r\n'), b'')

    def test_script_page_upload(self):
        uploads = os.path.join(self.cgi, 'form-uploads')
        before = set(os.listdir(uploads)) if os.path.isdir(uploads) else set()
        path = os.path.join(self.server.tmp, 'sent.bin')
        data = os.urandom(200000)
        with open(path, 'wb') as f:
            f.write(data)
        self.curl('-o', '/dev/null', '-F', 'note=hi', '-F', 'f=@%s;filename=../../x y.bin' % path,
                  'http://127.0.0.1:%d/cgi-bin/page.wds' % self.port)
        added = set(os.listdir(uploads)) - before
        self.assertEqual(len(added), 1, added)
        name = added.pop()
        self.assertTrue(name.endswith('-xy.bin'), name)
        with open(os.path.join(uploads, name), 'rb') as f:
            self.assertEqual(f.read(), data)

    # --- server-side includes ---

    def test_ssi_directives(self):
        for i, (line, expected) in enumerate(SSI_CASES):
            with self.subTest(line=line):
                status, _, headers, body = self.get('/ssi/t%d.shtml' % i, {'User-Agent': 'a<b"'})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get('Content-Type'), 'text/html')
                self.assertEqual(body, expected)

    def test_ssi_self_include_is_bounded(self):
        status, _, _, body = self.get('/ssi/self.shtml')
        self.assertEqual(status, 200)
        self.assertEqual(body.count(b"s"), 17)  # the page and 16 nested includes


if __name__ == '__main__':
    unittest.main()
