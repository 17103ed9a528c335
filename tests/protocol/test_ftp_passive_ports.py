"""FTP passive listeners take their ports from a bounded range, and a port
whose last data connection is still in TIME_WAIT serves the next transfer at
once, so back-to-back downloads never run out of ports."""

import ftplib
import os
import unittest

from wdharness import WdServer, TEST_USER, TEST_PASSWORD, free_port

DATA = os.urandom(20000)


def ftp_setting(server, key):
    """The value of the tree's `key` line in wdftp.txt, or None."""
    with open(server.path('data', 'wdftp.txt'), encoding='latin-1') as f:
        for line in f:
            if line.split()[:1] == [key]:
                return line.split()[1]
    return None


class FtpPassivePorts(unittest.TestCase):
    def downloads(self, server, count):
        """Downloads a file `count` times over one session; answers the passive ports used."""
        with open(server.path('home', TEST_USER, 'f.bin'), 'wb') as f:
            f.write(DATA)
        ports = []
        with ftplib.FTP() as f:
            f.connect('127.0.0.1', server.ports['ftp'], timeout=30)
            f.login(TEST_USER, TEST_PASSWORD)
            f.voidcmd('TYPE I')
            for _ in range(count):
                conn, _ = f.ntransfercmd('RETR f.bin')
                ports.append(conn.getpeername()[1])
                got = bytearray()
                with conn:
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                f.voidresp()
                self.assertEqual(bytes(got), DATA)
        return ports

    def test_bundled_tree_uses_a_bounded_range(self):
        with WdServer() as server:
            span = ftp_setting(server, 'PASVPORTS')
            self.assertIsNotNone(span, 'the bundled tree names no passive range')
            low, high = map(int, span.split('-'))
            # Every session can hold a passive listener at once.
            self.assertGreaterEqual(high - low + 1, int(ftp_setting(server, 'MAXSERVERS')))
            for port in self.downloads(server, 20):
                self.assertTrue(low <= port <= high, port)

    def test_one_port_serves_back_to_back_transfers(self):
        server = WdServer()
        port = free_port()
        server.config('wdftp.txt', 'PASVPORTS', '%d-%d' % (port, port))
        with server:
            self.assertEqual(self.downloads(server, 5), [port] * 5)


if __name__ == '__main__':
    unittest.main()
