"""The Message-ID history after it was cut, emptied or garbled with the
program stopped, after a kill -9, or put back from a backup: every id
acknowledged before is refused when offered again (IHAVE) and found by
STAT, and no article is stored twice or lost."""

import os
import unittest

from test_nntp_crash import Nntp
from wdharness import WdServer

GROUP = 'local.hist'
ARTICLES = 400


def article(n):
    return ('From: h@example.org\r\nNewsgroups: %s\r\nSubject: history %d\r\n'
            'Date: Thu, 17 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d.h@hist.example>\r\n\r\nbody %d\r\n'
            % (GROUP, n, n, n)).encode()


def mid(n):
    return b'<%d.h@hist.example>' % n


def put_back_article(n):
    return ('From: b@example.org\r\nNewsgroups: %s\r\nSubject: backup %d\r\n'
            'Date: Thu, 17 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d.b@hist.example>\r\n\r\nbody %d\r\n'
            % (BACKUP_GROUP, n, n, n)).encode()


BACKUP_GROUP = 'local.backup'


class Feeder(Nntp):
    def ihave(self, n, make=article, make_id=mid):
        """The final reply to offering article n ('435' when refused at once)."""
        reply = self.command(b'IHAVE ' + make_id(n))
        # "send it": 335 (RFC 3977) or 340.
        if not reply[:3] in (b'335', b'340'):
            return reply
        self.sock.sendall(make(n) + b'.\r\n')
        return self.file.readline()


class HistoryDamage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdnews.txt', 'LOCALGROUP', GROUP)
        cls.history = cls.server.path('news', 'history.dat')
        cls.index = cls.server.path('news', 'history.idx')
        cls.server.start()
        c = Feeder(cls.server.ports['nntp'])
        for n in range(ARTICLES):
            reply = c.ihave(n)
            assert reply[:3] in (b'235', b'240'), reply
        c.close()
        cls.server.stop()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def reoffered(self, total=ARTICLES):
        """(ids stored again, articles in the group) after a restart."""
        self.server.start()
        c = Feeder(self.server.ports['nntp'])
        again = [n for n in range(total) if not c.ihave(n).startswith((b'435', b'437'))]
        count = int(c.command(b'GROUP ' + GROUP.encode()).split()[1])
        c.close()
        self.server.stop()
        return again, count

    def damage(self, path, change):
        with open(path, 'rb') as f:
            data = f.read()
        with open(path, 'wb') as f:
            f.write(change(data))

    def test_cut_emptied_or_garbled(self):
        def garble(at):
            return lambda d: d[:at] + bytes(b ^ 0x5a for b in d[at:at + 7]) + d[at + 7:]

        def garble_slot(d):
            # The first slot in use after the header.
            for at in range(64, len(d), 16):
                if d[at:at + 16] != bytes(16):
                    return d[:at] + bytes(b ^ 0xff for b in d[at:at + 16]) + d[at + 16:]
            return d

        cases = [
            ('cut to half', self.history, lambda d: d[:len(d) // 2]),
            ('last 5 bytes cut', self.history, lambda d: d[:-5]),
            ('cut after 1 byte', self.history, lambda d: d[:1]),
            ('emptied', self.history, lambda d: b''),
            ('garbled in the middle', self.history, lambda d: garble(len(d) // 3)(d)),
            ('garbled last line', self.history, lambda d: garble(len(d) - 9)(d)),
            ('index slot garbled', self.index, garble_slot),
            ('index header garbled', self.index, garble(20)),
            ('index removed', self.index, None),
        ]
        for name, path, change in cases:
            with self.subTest(name):
                if change is None:
                    os.remove(path)
                else:
                    self.damage(path, change)
                again, count = self.reoffered()
                self.assertEqual(again, [], name)
                self.assertEqual(count, ARTICLES, name)

    def test_killed(self):
        # Nothing is synced per article. The history as a power cut could
        # leave it, older than the groups: a stop that was not clean costs
        # a rebuild, never a forgotten id.
        self.server.start()
        c = Feeder(self.server.ports['nntp'])
        # An offer: the history is open by its answer.
        self.assertTrue(c.command(b'IHAVE ' + mid(0)).startswith(b'435'))
        saved = {}
        for path in (self.history, self.index):
            with open(path, 'rb') as f:
                saved[path] = f.read()
        for n in range(ARTICLES, ARTICLES + 50):
            self.assertIn(c.ihave(n)[:3], (b'235', b'240'))
        c.close()
        self.server.kill()
        for path, data in saved.items():
            with open(path, 'wb') as f:
                f.write(data)
        again, count = self.reoffered(ARTICLES + 50)
        self.assertEqual(again, [])
        self.assertEqual(count, ARTICLES + 50)


class HistoryPutBack(unittest.TestCase):
    """history.dat and history.idx (or history.idx alone) copied while the
    program was stopped, more articles stored, the copies put back: the
    history is brought up to date from the group, never trusted."""

    BATCH = 200

    def test_put_back_from_a_backup(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        server.config('wdnews.txt', 'LOCALGROUP', BACKUP_GROUP)
        files = [server.path('news', name) for name in ('history.dat', 'history.idx')]

        def bid(n):
            return b'<%d.b@hist.example>' % n

        stored = 0

        def store_more():
            nonlocal stored
            c = Feeder(server.ports['nntp'])
            for n in range(stored, stored + self.BATCH):
                reply = c.ihave(n, put_back_article, bid)
                self.assertIn(reply[:3], (b'235', b'240'), (n, reply))
            c.close()
            stored += self.BATCH

        server.start()
        store_more()
        server.stop()
        for name, backed_up in (('both files', files), ('history.idx alone', files[1:])):
            with self.subTest(name):
                saved = {}
                for path in backed_up:
                    with open(path, 'rb') as f:
                        saved[path] = f.read()
                server.start()
                store_more()
                server.stop()
                for path, data in saved.items():
                    with open(path, 'wb') as f:
                        f.write(data)

                server.start()
                c = Feeder(server.ports['nntp'])
                again = [n for n in range(stored)
                         if not c.ihave(n, put_back_article, bid).startswith((b'435', b'437'))]
                count = int(c.command(b'GROUP ' + BACKUP_GROUP.encode()).split()[1])
                lost = [n for n in range(stored) if not c.command(b'STAT ' + bid(n)).startswith(b'223')]
                c.close()
                server.stop()
                self.assertEqual(again, [], name)
                self.assertEqual(count, stored, name)
                self.assertEqual(lost, [], name)
                # What a subtest stored twice counts for the next one.
                stored = count


if __name__ == '__main__':
    unittest.main()
