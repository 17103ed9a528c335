"""The TLS upgrade inside a plain web connection (OPTIONS or any request
with Upgrade and Connection headers)."""

import os
import socket
import ssl
import subprocess
import threading
import unittest

from syscalltrace import SyscallTrace
from wdharness import WdServer

UPGRADE = b'Upgrade: TLS/1.0\r\nConnection: Upgrade\r\n'


def read_head(sock):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def read_answer(sock):
    data = b''
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


class UpgradeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        key, cert = cls.server.path('data', 'server.key'), cls.server.path('data', 'server.crt')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj',
                        '/CN=localhost', '-keyout', key, '-out', cert], check=True, capture_output=True)
        cls.server.start()
        cls.context = ssl.create_default_context()
        cls.context.check_hostname = False
        cls.context.verify_mode = ssl.CERT_NONE

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def plain(self):
        return socket.create_connection(('127.0.0.1', self.server.ports['http']), timeout=30)

    def test_options_then_requests_over_tls(self):
        with self.plain() as s:
            # Bytes sent before the switch never count as TLS input.
            s.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\n' + UPGRADE + b'\r\nGARBAGE')
            head = read_head(s)
            self.assertTrue(head.startswith(b'HTTP/1.1 101 Switching Protocols\r\n'), head)
            with self.context.wrap_socket(s) as t:
                t.sendall(b'GET /index.html HTTP/1.0\r\n\r\n')
                answer = read_answer(t)
        self.assertTrue(answer.startswith(b'HTTP/1.0 200') or answer.startswith(b'HTTP/1.1 200'), answer[:80])

    def test_get_with_upgrade_is_answered_over_tls(self):
        with self.plain() as s:
            s.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n' + UPGRADE + b'\r\n')
            self.assertTrue(read_head(s).startswith(b'HTTP/1.1 101'))
            with self.context.wrap_socket(s) as t:
                answer = t.recv(65536)
        self.assertIn(b' 200 ', answer.split(b'\r\n')[0])

    def test_bytes_behind_an_upgrade_hold_no_loop(self):
        # A client that keeps sending behind its upgrade request: what is
        # here at the switch is dropped and no more; the rest meets the
        # handshake, which fails and ends the connection. Meanwhile every
        # loop answers (connections are handed to the loops in turn).
        # Each of the program's reads is made slow: the client sends faster
        # than any reading could drop.
        with SyscallTrace(self.server.proc.pid, ['recvfrom'], ['-e', 'inject=recvfrom:delay_exit=2000']):
            flooded = self.plain()
            self.addCleanup(flooded.close)
            chunk = b'x' * (1 << 20)
            flooded.sendall(b'GET /index.html HTTP/1.1\r\nHost: x\r\n' + UPGRADE + b'\r\n' + chunk)
            stop = threading.Event()

            def flood():
                try:
                    while not stop.is_set():
                        flooded.sendall(chunk)
                except OSError:
                    pass
            flooder = threading.Thread(target=flood, daemon=True)
            flooder.start()
            try:
                for _ in range(2 * max(2, os.cpu_count() or 2)):
                    with self.plain() as s:
                        s.settimeout(20)
                        s.sendall(b'GET /index.html HTTP/1.0\r\n\r\n')
                        self.assertIn(b' 200 ', read_answer(s).split(b'\r\n')[0])
                flooder.join(30)
                self.assertFalse(flooder.is_alive())
            finally:
                stop.set()
                flooder.join(30)

    def test_options_without_upgrade_is_501(self):
        with self.plain() as s:
            s.sendall(b'OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n')
            self.assertTrue(read_answer(s).startswith(b'HTTP/1.0 501\r\nConnection: close\r\n\r\n'))


if __name__ == '__main__':
    unittest.main()
