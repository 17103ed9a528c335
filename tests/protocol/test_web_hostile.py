"""The web and file servers under hostile clients: slow or silent
connections from one address, request heads dripped a line at a time,
FTP sessions left idle after login."""

import ftplib
import http.client
import os
import socket
import time
import unittest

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


def get_page(port, path='/page.html', source='127.0.0.1'):
    """Status and body of one GET from `source`; None when the connection failed."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10, source_address=(source, 0))
    try:
        conn.request('GET', path)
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
        server.start()
        port = server.ports['http']
        silent = connect_from('127.0.0.1', port)
        dripping = connect_from('127.0.0.1', port)
        self.addCleanup(silent.close)
        self.addCleanup(dripping.close)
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
