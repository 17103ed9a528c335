"""A small static file leaves with its head in one send: keep-alive requests
for a 1 KiB file cost one sendto each."""

import http.client
import os
import unittest

from syscalltrace import SyscallTrace
from wdharness import WdServer

BODY = os.urandom(1024)


class HttpSmallWrites(unittest.TestCase):
    def test_small_file_in_one_send(self):
        with WdServer() as server:
            with open(server.path('inetpub', 'small.bin'), 'wb') as f:
                f.write(BODY)
            c = http.client.HTTPConnection('127.0.0.1', server.ports['http'], timeout=30)
            self.addCleanup(c.close)
            c.request('GET', '/small.bin')
            self.assertEqual(c.getresponse().read(), BODY)  # connection and session set up
            with SyscallTrace(server.proc.pid, ['sendto', 'sendfile', 'writev', 'sendmsg']) as trace:
                for _ in range(5):
                    c.request('GET', '/small.bin')
                    r = c.getresponse()
                    self.assertEqual((r.status, r.read()), (200, BODY))
            self.assertEqual(trace.count('sendto'), 5)
            self.assertEqual(trace.count('sendfile') + trace.count('writev') + trace.count('sendmsg'), 0)


if __name__ == '__main__':
    unittest.main()
