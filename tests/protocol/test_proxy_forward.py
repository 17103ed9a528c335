"""TCP port forwarding through the real program: PROXY lines to Python
servers on loopback."""

import glob
import os
import socket
import threading
import unittest

from wdharness import WdServer, free_port, wait_for

MARKER = b'forwarded-payload-7f3a'


class Backend:
    """A loopback server on its own thread: 'echo' echoes until the client
    ends its sending, then closes; 'greet' sends a line and closes."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.ended = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                if self.mode == 'greet':
                    conn.sendall(b'hello from the target\r\n')
                    return
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                pass
            finally:
                self.ended += 1

    def close(self):
        self.sock.close()


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b''.join(chunks)
        chunks.append(data)


class PortForwardTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.echo = Backend('echo')
        cls.greet = Backend('greet')
        cls.server = WdServer()
        closed = free_port()
        cls.server.add_forward('127.0.0.1:%d' % cls.echo.port, 'echo')
        cls.server.add_forward('127.0.0.1:%d' % cls.greet.port, 'greet')
        cls.server.add_forward('127.0.0.1:%d' % closed, 'refused')
        cls.server.config('wdweb.txt', 'VERBOSE', '3')
        # One forwarded pair takes two places.
        cls.server.config('wdweb.txt', 'MAXSERVERS', '4')
        cls.server.start()
        # Read after the start: a clash at start-up moves them.
        cls.echoport, cls.greetport, cls.refusedport = (cls.server.ports[n] for n in ('echo', 'greet', 'refused'))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            cls.echo.close()
            cls.greet.close()

    def connect(self, port):
        return socket.create_connection(('127.0.0.1', port), timeout=10)

    def test_bytes_unchanged_both_ways_and_half_close(self):
        payload = MARKER + bytes(range(256)) * 800 + MARKER
        with self.connect(self.echoport) as c:
            received = []
            reader = threading.Thread(target=lambda: received.append(read_all(c)))
            reader.start()
            c.sendall(payload)
            # Ending our sending still lets every echoed byte come back.
            c.shutdown(socket.SHUT_WR)
            reader.join(20)
            self.assertFalse(reader.is_alive())
        self.assertEqual(received[0], payload)

    def test_target_close_ends_client(self):
        with self.connect(self.greetport) as c:
            self.assertEqual(read_all(c), b'hello from the target\r\n')

    def test_client_close_ends_target(self):
        before = self.echo.ended
        c = self.connect(self.echoport)
        c.sendall(b'ping')
        c.settimeout(10)
        self.assertEqual(c.recv(16), b'ping')
        c.close()
        self.assertTrue(wait_for(lambda: self.echo.ended > before))

    def test_refused_target_closes_client(self):
        with self.connect(self.refusedport) as c:
            self.assertEqual(read_all(c, timeout=5), b'')

    def open_echo(self):
        """A served forwarded connection, or None (places of ended pairs
        come back when the listener reaps them)."""
        holder = []

        def attempt():
            s = self.connect(self.echoport)
            try:
                s.sendall(b'x')
                s.settimeout(5)
                if s.recv(1) == b'x':
                    holder.append(s)
                    return True
            except OSError:
                pass
            s.close()
            return False
        wait_for(attempt)
        return holder[0] if holder else None

    def test_maxservers_counts_both_sides(self):
        a = self.open_echo()
        b = self.open_echo()
        self.assertIsNotNone(a)
        self.assertIsNotNone(b)
        with a, b:
            # Two pairs fill four places: a third client is closed unserved.
            accepted = self.echo.accepted
            with self.connect(self.echoport) as third:
                self.assertEqual(read_all(third, timeout=5), b'')
            self.assertEqual(self.echo.accepted, accepted)
        # Places come back once the pairs ended.
        def served():
            try:
                with self.connect(self.echoport) as d:
                    d.sendall(b'y')
                    d.shutdown(socket.SHUT_WR)
                    return read_all(d, timeout=5) == b'y'
            except OSError:
                return False
        self.assertTrue(wait_for(served))

    def test_no_payload_in_logs(self):
        def echoed():
            # Places an earlier test's pairs held come back when the loop reaps them.
            try:
                with self.connect(self.echoport) as c:
                    c.sendall(MARKER)
                    c.shutdown(socket.SHUT_WR)
                    return read_all(c, timeout=10) == MARKER
            except OSError:
                return False
        self.assertTrue(wait_for(echoed, 60))
        logs = b''
        for name in glob.glob(self.server.path('logs', '*')):
            if os.path.isfile(name):
                with open(name, 'rb') as f:
                    logs += f.read()
        self.assertIn(b'Connected to', logs)
        self.assertNotIn(MARKER, logs)


if __name__ == '__main__':
    unittest.main()
