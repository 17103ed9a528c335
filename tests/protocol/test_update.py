"""The software update against a local HTTPS site with a throw-away certificate."""

import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from wdharness import BINARY, WdServer


def openssl(*args):
    subprocess.run(['openssl'] + list(args), check=True, capture_output=True)


class UpdateSite:
    """An HTTPS server on loopback; `files` maps a path to (status, body, declared length)."""

    def __init__(self, directory):
        self.files = {}
        self.redirects = {}  # path -> Location of a 302
        self.requests = []
        self.slow = set()   # paths whose body trickles out over some seconds
        cert = os.path.join(directory, 'site.crt')
        key = os.path.join(directory, 'site.key')
        openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1')
        self.certificate = cert
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                if self.path.split('?')[0] in site.redirects:
                    self.send_response(302)
                    self.send_header('Location', site.redirects[self.path.split('?')[0]])
                    self.send_header('Content-Length', '0')
                    self.end_headers()
                    return
                status, body, length = site.files.get(self.path.split('?')[0], (404, b'not found', None))
                self.send_response(status)
                self.send_header('Content-Length', str(len(body) if length is None else length))
                self.end_headers()
                if self.path.split('?')[0] in site.slow:
                    step = max(1, len(body) // 100)
                    try:
                        for i in range(0, len(body), step):
                            self.wfile.write(body[i:i + step])
                            self.wfile.flush()
                            time.sleep(0.1)
                    except OSError:
                        pass
                    return
                self.wfile.write(body)
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        # Refused handshakes and cancelled downloads are expected here.
        self.httpd.handle_error = lambda request, address: None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SoftwareUpdate(unittest.TestCase):
    INSTALLER = 'wendrake-setup.run'

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='wdupdate-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.site = UpdateSite(self.dir)
        self.addCleanup(self.site.close)
        # The signing key; the program gets its public half.
        self.signkey = os.path.join(self.dir, 'sign.key')
        openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', self.signkey)
        self.marker = os.path.join(self.dir, 'installer-ran')
        self.installer = ('#!/bin/sh\necho ran > %s\n' % self.marker).encode()

        self.server = self.make_server(trusted=True)

    def make_server(self, trusted):
        """A running program whose update site is self.site; `trusted`: it
        trusts the site's certificate."""
        server = WdServer(env={'SSL_CERT_FILE': self.site.certificate} if trusted else None)
        if not trusted:
            server.env.pop('SSL_CERT_FILE', None)
            server.env.pop('SSL_CERT_DIR', None)
        self.addCleanup(server.cleanup)
        pub = server.path('data', 'update-key.pem')
        openssl('pkey', '-in', self.signkey, '-pubout', '-out', pub)
        server.config('wdmail.txt', 'SYMBOL /=UPDATEHOST', '127.0.0.1:%d' % self.site.port)
        return server.start()

    def sign(self, data):
        path = os.path.join(self.dir, 'data')
        with open(path, 'wb') as f:
            f.write(data)
        openssl('dgst', '-sha256', '-sign', self.signkey, '-out', path + '.sig', path)
        with open(path + '.sig', 'rb') as f:
            return f.read()

    def offer(self, version, installer=None, signature=None, declared=None):
        self.site.files['/wendrake/version.txt'] = (200, b'Wendrake - VERSION 1.0 r2 c%s\r\n' % version, None)
        self.site.files['/wendrake/changes.txt'] = (200, b'Changes of %s\n' % version, None)
        if installer is not None:
            self.site.files['/updates/' + self.INSTALLER] = (200, installer, declared)
            self.site.files['/updates/' + self.INSTALLER + '.sig'] = (200, signature, None)

    def update(self):
        return self.server.menu('update', '--yes', env={'VISUAL': 'true'})

    def downloaded(self):
        return os.path.exists(self.server.path(self.INSTALLER))

    def test_equal_version_is_the_most_recent(self):
        self.offer(b'1.0.0')
        r = self.update()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('This version (1.0.0) is the most recent release.', r.stdout)
        self.assertEqual(self.site.requests, ['/wendrake/version.txt?d=localhost'])
        self.server.stop()

    def test_newer_version_with_good_signature_is_installed(self):
        self.offer(b'1.0.1', self.installer, self.sign(self.installer))
        r = self.update()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('Current version is 1.0.0, upgrade to version 1.0.1 now?', r.stdout)
        self.assertIn('Install it now?', r.stdout)
        with open(self.server.path('latest.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'Changes of 1.0.1\n')
        # The installer runs and the program ends so that it can be replaced.
        self.assertEqual(self.server.wait_end(), 0)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(self.marker))

    def test_bad_signature_is_never_run(self):
        self.offer(b'1.0.1', self.installer, self.sign(b'something else'))
        r = self.update()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('could not be verified', r.stdout)
        self.assertFalse(self.downloaded())
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.marker))
        self.assertTrue(self.server.running())
        self.server.stop()

    def test_version_not_found_cannot_check(self):
        r = self.update()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('Could not check for a newer version', r.stdout)
        self.assertNotIn('upgrade', r.stdout)
        self.assertEqual(len(self.site.requests), 1)
        self.server.stop()

    def test_truncated_download_is_deleted(self):
        self.offer(b'1.0.1', self.installer, self.sign(self.installer), declared=len(self.installer) + 1000)
        r = self.update()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('Could not download', r.stdout)
        self.assertNotIn('Install it now?', r.stdout)
        self.assertFalse(self.downloaded())
        self.assertFalse(os.path.exists(self.marker))
        self.server.stop()

    def test_failed_installer_or_signature_download_is_deleted(self):
        for missing in ('', '.sig'):
            with self.subTest(missing=missing):
                self.site.requests.clear()
                self.offer(b'1.0.1', self.installer, self.sign(self.installer))
                del self.site.files['/updates/' + self.INSTALLER + missing]
                r = self.update()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn('Could not download', r.stdout)
                self.assertIn('404', r.stdout)
                self.assertNotIn('Install it now?', r.stdout)
                self.assertFalse(self.downloaded())
                self.assertFalse(os.path.exists(self.server.path(self.INSTALLER + '.sig')))
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.marker))
        self.assertTrue(self.server.running())
        self.server.stop()

    def test_redirect_to_plain_http_is_not_followed(self):
        plain_requests = []

        class Plain(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                plain_requests.append(self.path)
                body = b'Wendrake - VERSION 1.0 r2 c1.0.1\r\n'
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        plain = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Plain)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        self.addCleanup(plain.server_close)
        self.addCleanup(plain.shutdown)
        self.site.redirects['/wendrake/version.txt'] = \
            'http://127.0.0.1:%d/wendrake/version.txt' % plain.server_address[1]
        r = self.update()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('Could not check for a newer version', r.stdout)
        self.assertEqual(plain_requests, [])
        self.server.stop()

    def test_untrusted_certificate_is_refused(self):
        self.server.stop()
        self.server = self.make_server(trusted=False)
        self.offer(b'1.0.0')
        r = self.update()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('Could not check for a newer version', r.stdout)
        self.assertEqual(self.site.requests, [])
        self.server.stop()

    def test_cancelled_check_does_not_disable_the_next_one(self):
        # The client of the first check goes away while the version trickles
        # in: that cancels it, and only it.
        self.offer(b'1.0.0')
        self.site.slow.add('/wendrake/version.txt')
        env = dict(self.server.env, VISUAL='true')
        client = subprocess.Popen([BINARY, '--root', self.server.root, '--menu', 'update'], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(client.wait)
        deadline = time.monotonic() + 20
        while not self.site.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.site.requests)
        client.kill()
        self.site.slow.clear()
        deadline = time.monotonic() + 20
        while True:
            r = self.update()
            if 'update is running' not in r.stderr or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('This version (1.0.0) is the most recent release.', r.stdout)
        self.server.stop()

    def test_no_answers_no(self):
        self.offer(b'1.0.1', self.installer, self.sign(self.installer))
        r = self.server.menu('update', env={'VISUAL': 'true'})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('upgrade to version 1.0.1 now?', r.stdout)
        self.assertNotIn('/updates/' + self.INSTALLER, ' '.join(self.site.requests))
        self.server.stop()

    def test_exit_during_download_leaves_no_partial_file(self):
        big = b'#!/bin/sh\n' + b'#' * 300000 + b'\n'
        self.offer(b'1.0.1', big, self.sign(big))
        path = '/updates/' + self.INSTALLER
        self.site.slow.add(path)
        env = dict(self.server.env, VISUAL='true')
        client = subprocess.Popen([BINARY, '--root', self.server.root, '--menu', 'update', '--yes'], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(client.kill)
        deadline = time.monotonic() + 20
        while path not in ' '.join(self.site.requests) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        self.assertTrue(self.downloaded())   # under way
        self.assertEqual(self.server.menu('exit').returncode, 0)
        self.assertEqual(self.server.wait_end(), 0)
        client.wait(10)
        self.assertFalse(self.downloaded())
        self.assertFalse(os.path.exists(self.marker))


if __name__ == '__main__':
    unittest.main()
