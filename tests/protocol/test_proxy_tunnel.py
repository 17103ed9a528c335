"""CONNECT tunnels through the real program: admission, target and port
checks, bytes both ways to a Python server on loopback."""

import socket
import threading
import unittest

from test_proxy_forward import Backend, read_all
from wdharness import WdServer, free_port, wait_for


def read_head(sock):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class TunnelTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.echo = Backend('echo')
        cls.closedport = free_port()
        cls.server = WdServer()
        cls.server.config('wdweb.txt', 'PROXYPERMIT', '127.0.0.1')
        cls.server.config('wdweb.txt', 'SYMBOL /=PROXYTARGET', '127.0.0.1')
        cls.server.config('wdweb.txt', 'SYMBOL /=CONNECTPORTS',
                          '%d, %d' % (cls.echo.port, cls.closedport))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            cls.echo.close()

    def connect(self, target, source='127.0.0.1'):
        s = socket.socket()
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(('127.0.0.1', self.server.ports['http']))
        s.sendall(b'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (target.encode(), target.encode()))
        return s

    def test_bytes_both_ways_and_half_close(self):
        payload = bytes(range(256)) * 400
        with self.connect('127.0.0.1:%d' % self.echo.port) as s:
            # Bytes sent right behind the head, before the 200, go through too.
            s.sendall(b'early-')
            head = read_head(s)
            self.assertTrue(head.startswith(b'HTTP/1.1 200 OK\r\n'), head)
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(head.split(b'\r\n\r\n', 1)[1] + read_all(s), b'early-' + payload)

    def test_client_slow_to_read(self):
        # A small receive window and a megabyte right behind the head: the
        # answer still comes first, then every byte back.
        payload = bytes(range(256)) * 4096
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(('127.0.0.1', self.server.ports['http']))
        target = b'127.0.0.1:%d' % self.echo.port
        s.sendall(b'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (target, target))
        received = []
        reader = threading.Thread(target=lambda: received.append(read_all(s)), daemon=True)
        sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)), daemon=True)
        sender.start()
        reader.start()
        sender.join(60)
        reader.join(60)
        head, _, rest = received[0].partition(b'\r\n\r\n')
        self.assertTrue(head.startswith(b'HTTP/1.1 200 OK'), head)
        self.assertEqual(rest, payload)

    def test_refusals(self):
        accepted = self.echo.accepted
        cases = [
            ('127.0.0.1:%d' % self.echo.port, '127.0.0.3', b''),        # client not admitted
            ('127.0.0.3:%d' % self.echo.port, '127.0.0.1', b'HTTP/1.1 403'),  # target not named
            ('127.0.0.1:25', '127.0.0.1', b'HTTP/1.1 403'),             # port not listed
            ('127.0.0.1:%d' % self.closedport, '127.0.0.1',
             b'HTTP/1.0 500\r\nConnection: close\r\n\r\n<html><head><title>500 SERVER ERROR'),
        ]
        for target, source, start in cases:
            with self.subTest(target=target, source=source):
                with self.connect(target, source) as s:
                    answer = read_all(s)
                    if start:
                        self.assertTrue(answer.startswith(start), answer)
                    else:
                        self.assertEqual(answer, b'')
        self.assertEqual(self.echo.accepted, accepted)


class TunnelPlacesTest(unittest.TestCase):
    """A tunnel's outgoing side takes a place of MAXSERVERS too."""

    def test_outgoing_side_counts(self):
        echo = Backend('echo')
        self.addCleanup(echo.close)
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdweb.txt', 'PROXYPERMIT', '127.0.0.1')
        server.config('wdweb.txt', 'SYMBOL /=PROXYTARGET', '127.0.0.1')
        server.config('wdweb.txt', 'SYMBOL /=CONNECTPORTS', str(echo.port))
        server.config('wdweb.txt', 'MAXSERVERS', '3')
        server.start()
        self.addCleanup(server.stop)
        target = b'127.0.0.1:%d' % echo.port
        request = b'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (target, target)
        with socket.create_connection(('127.0.0.1', server.ports['http']), timeout=10) as first:
            first.sendall(request)
            self.assertTrue(read_head(first).startswith(b'HTTP/1.1 200 OK'))
            # Two places taken: the second client has the third, its
            # tunnel would need a fourth. (Places of the start-up probes
            # come back when the listener reaps them: a 503 is tried again.)
            answers = []

            def second_answer():
                with socket.create_connection(('127.0.0.1', server.ports['http']), timeout=10) as second:
                    second.sendall(request)
                    answers.append(read_all(second))
                return not answers[-1].startswith(b'HTTP/1.0 503')
            self.assertTrue(wait_for(second_answer))
            self.assertTrue(answers[-1].startswith(b'HTTP/1.0 500'), answers[-1])
            first.sendall(b'still here')
            first.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(first), b'still here')
            # Counted once the echo came back: the backend's accept thread
            # may not have run when the 200 arrived.
            self.assertEqual(echo.accepted, 1)


if __name__ == '__main__':
    unittest.main()
