"""Two programs on one news store (NEWSBOX shared, SHARED-FS on): the same
Message-ID sent to both at once is stored once, and the history both wrote
refuses every id after a restart. Every file the news server locks is
locked by one kind of lock only (they interact on NFS)."""

import glob
import os
import re
import shutil
import tempfile
import threading
import unittest

from syscalltrace import SyscallTrace
from test_nntp_crash import Nntp
from wdharness import WdServer

GROUP = 'local.shared'
PAIRS = 40


def article(n):
    return ('From: s@example.org\r\nNewsgroups: %s\r\nSubject: pair %d\r\n'
            'Date: Thu, 17 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d.pair@shared.example>\r\n\r\nbody %d\r\n'
            % (GROUP, n, n, n)).encode()


def offer(client, n, ihave):
    """The final reply to sending article n by IHAVE or POST."""
    if ihave:
        reply = client.command(b'IHAVE <%d.pair@shared.example>' % n)
        if reply[:3] not in (b'335', b'340'):
            return reply
        client.sock.sendall(article(n) + b'.\r\n')
        return client.file.readline()
    return client.post(article(n))


class SharedNewsStore(unittest.TestCase):
    def test_same_id_to_two_programs_at_once(self):
        shared = tempfile.mkdtemp(prefix='wdnews-shared-')
        self.addCleanup(shutil.rmtree, shared, True)
        servers = []
        for _ in range(2):
            server = WdServer()
            self.addCleanup(server.cleanup)
            server.config('wdnews.txt', 'NEWSBOX', shared)
            server.config('wdnews.txt', 'SHARED-FS', '1')
            server.config('wdnews.txt', 'LOCALGROUP', GROUP)
            servers.append(server.start())
        replies = {}
        for n in range(PAIRS):
            start = threading.Barrier(2)

            def send(side, n=n, start=start):
                client = Nntp(servers[side].ports['nntp'])
                start.wait()
                replies[(n, side)] = offer(client, n, n % 2 == 1)
                client.close()
            threads = [threading.Thread(target=send, args=(side,)) for side in (0, 1)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for server in servers:
            server.stop()

        folder = os.path.join(shared, '#news', *GROUP.split('.'))
        stored = {}
        for path in glob.glob(os.path.join(folder, '*.ctl')):
            with open(path, 'rb') as f:
                m = re.search(rb'<(\d+)\.pair@', f.read())
            if m:
                stored[int(m.group(1))] = stored.get(int(m.group(1)), 0) + 1
        doubled = [n for n, k in stored.items() if k > 1]
        acknowledged = [n for n in range(PAIRS)
                        if any(replies[(n, side)][:3] in (b'235', b'240') for side in (0, 1))]
        self.assertEqual(doubled, [])
        self.assertEqual(sorted(stored), acknowledged)
        self.assertEqual(len(acknowledged), PAIRS, replies)

        # What both wrote into the history: every id refused afterwards.
        servers[0].start()
        client = Nntp(servers[0].ports['nntp'])
        again = [n for n in range(PAIRS)
                 if not client.command(b'IHAVE <%d.pair@shared.example>' % n).startswith(b'435')]
        client.close()
        servers[0].stop()
        self.assertEqual(again, [])


class LockKinds(unittest.TestCase):
    def test_one_lock_kind_per_file(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdnews.txt', 'SHARED-FS', '1')
        server.config('wdnews.txt', 'LOCALGROUP', GROUP)
        server.start()
        with SyscallTrace(server.proc.pid, ['flock', 'fcntl'], ['-y']) as trace:
            client = Nntp(server.ports['nntp'])
            for n in range(3):
                self.assertIn(offer(client, 1000 + n, n % 2 == 1)[:3], (b'235', b'240'))
            # Refused: the history and a claim are both looked at.
            self.assertEqual(offer(client, 1001, True)[:3], b'435')
            self.assertTrue(client.command(b'GROUP ' + GROUP.encode()).startswith(b'211'))
            client.close()
        server.stop()

        kinds = trace.lock_kinds()
        history = [k for path, k in kinds.items() if path.endswith('history.lck')]
        self.assertTrue(history, 'no lock of the history was seen')
        self.assertEqual({path: k for path, k in kinds.items() if len(k) > 1}, {})


if __name__ == '__main__':
    unittest.main()
