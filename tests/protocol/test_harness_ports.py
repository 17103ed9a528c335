"""The harness's port choice: a port another program holds is told from a
slow start, and a new start rewrites every setting made from a port."""

import os
import smtplib
import socket
import unittest

from wdharness import WdServer


class PortClash(unittest.TestCase):
    def test_taken_port_moves_with_its_derived_settings(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config_port('wdnews.txt', 'SMTP_PORT', 'smtp')
        taken = server.ports['smtp']
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(('127.0.0.1', taken))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        moved = []
        server.on_ports(lambda s: moved.append(s.ports['smtp']))
        server.start()
        self.addCleanup(server.stop)
        self.assertNotEqual(server.ports['smtp'], taken)
        self.assertEqual(moved, [server.ports['smtp']])
        for filename in ('wdmail.txt', 'wdnews.txt'):
            with open(server.path('data', filename)) as f:
                self.assertIn('\nSMTP_PORT %d\n' % server.ports['smtp'], f.read())
        with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
            self.assertEqual(s.noop()[0], 250)

    def test_slow_start_is_no_clash(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        before = dict(server.ports)
        with self.assertRaisesRegex(AssertionError, 'did not start within 0 s'):
            server.start(timeout=0)
        self.assertEqual(server.ports, before)


if __name__ == '__main__':
    unittest.main()
