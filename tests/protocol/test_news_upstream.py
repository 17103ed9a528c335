"""The news pull and the posting queue against a real upstream: Debian's
inn2 on a loopback address of its own, on the same port number as our NNTP
server (both use NNTP_PORT)."""

import glob
import os
import re
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

from innupstream import InnUpstream
from wdharness import WdServer, wait_for

# The first pass of the queues begins some 16 seconds after start-up.
QUEUE_PASS_SECONDS = 60


def upstream_address():
    """A loopback address of this process's own, so parallel runs do not meet."""
    return '127.57.%d.2' % (1 + os.getpid() % 250)


def stored(server, group):
    folder = server.path('news', '#news', *group.split('.'))
    return sorted(p for p in glob.glob(os.path.join(folder, '*')) if os.path.basename(p).isdigit())


def news_log(server):
    text = ''
    for path in glob.glob(server.path('logs', 'news*.log')):
        if not path.endswith('-debug.log'):
            with open(path, errors='replace') as f:
                text += f.read()
    return text


def queue_entries(server):
    """Control files, claimed (".tmp") or waiting (".ctl")."""
    return [p for ext in ('*.ctl', '*.tmp') for p in glob.glob(os.path.join(server.path('queue'), ext))]


class NewsWithInn(unittest.TestCase):
    def setUp(self):
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        address = upstream_address()
        self.inn = None
        self.addCleanup(lambda: self.inn and self.inn.stop())
        self.start_inn(address)
        # The pull reaches the upstream on NNTP_PORT: it moves with that port.
        self.server.on_ports(lambda server: self.start_inn(address))
        self.server.config('wdnews.txt', 'NEWSHOST', address)
        self.server.config('wdnews.txt', 'NEWSGROUPS', 'up.*')
        self.server.config('wdnews.txt', 'NEWSINTERVAL', '10')
        self.server.start()

    def start_inn(self, address):
        if self.inn:
            self.inn.stop()
        self.inn = InnUpstream(address, self.server.ports['nntp'])
        self.inn.start()
        self.inn.newgroup('up.test')
        self.inn.newgroup('up.other')
        for i in range(3):
            self.inn.post(b'From: poster@example.org\r\nNewsgroups: up.test\r\nSubject: upstream %d\r\n\r\n'
                          b'..dot line\r\n.\r\nbody %d\r\n' % (i, i))

    def test_pull_and_post(self):
        groups = self.server.path('news', 'newsgroups.txt')
        # The first LIST writes the group file and the folders of admitted groups.
        self.assertTrue(wait_for(lambda: os.path.exists(groups), 30), self.server.read_output())
        with open(groups) as f:
            lines = {line.split()[0]: line.split() for line in f}
        self.assertEqual(lines['up.test'][1:4], ['3', '1', 'y'])
        self.assertIn('control', lines)
        self.assertTrue(os.path.isdir(self.server.path('news', '#news', 'up', 'test')))
        self.assertFalse(os.path.exists(self.server.path('news', '#news', 'control')))
        self.assertEqual(stored(self.server, 'up.test'), [])

        reader = nntplib.NNTP('127.0.0.1', self.server.ports['nntp'], timeout=150)
        self.addCleanup(reader.sock.close)
        # Known upstream, not fetched yet: the count comes from the table.
        self.assertEqual(reader.group('up.test')[1:4], (3, 1, 3))
        # The first article waits for the pull, which the reader woke.
        _, info = reader.article(1)
        upstream = dict(self.inn.articles('up.test'))
        self.assertEqual(info.lines, upstream[1])
        self.assertEqual(len(stored(self.server, 'up.test')), 3)
        self.assertEqual(reader.group('up.test')[1:4], (3, 1, 3))
        self.assertEqual(reader.body(3)[1].lines, [b'..dot line', b'.', b'body 2'])
        self.assertEqual(upstream[3][-3:], [b'..dot line', b'.', b'body 2'])

        # A post for an upstream group is queued and reaches INN once.
        reply = reader.post(b'From: local@example.org\r\nNewsgroups: up.other\r\nSubject: from here\r\n'
                            b'Message-ID: <poster-test@example.org>\r\n\r\n..dotted\r\nlast\r\n')
        self.assertTrue(reply.startswith('240'))
        self.assertEqual(len(queue_entries(self.server)), 1)
        self.assertTrue(wait_for(lambda: len(self.inn.articles('up.other')) == 1, QUEUE_PASS_SECONDS),
                        self.server.read_output())
        self.assertTrue(wait_for(lambda: not queue_entries(self.server), QUEUE_PASS_SECONDS))
        [(_, lines)] = self.inn.articles('up.other')
        self.assertIn(b'X-Message-ID: <poster-test@example.org>', lines)
        self.assertNotIn(b'Message-ID: <poster-test@example.org>', lines)
        self.assertEqual(lines[-2:], [b'..dotted', b'last'])
        reader.quit()
        self.server.stop()
        self.assertEqual(len(self.inn.articles('up.other')), 1)
        self.assertIn("accepted for delivery by host='%s'" % upstream_address(), news_log(self.server))

        # The pull's place lost, the group is fetched again from its start:
        # the articles it holds already are not stored twice.
        def next_number():
            with open(groups) as f:
                return [line.split()[2] for line in f if line.startswith('up.test ')][0]
        with open(groups) as f:
            text = f.read()
        with open(groups, 'w') as f:
            f.write(re.sub(r'^up\.test (\d+) \d+ ', r'up.test \1 1 ', text, flags=re.M))
        self.server.start()
        self.assertTrue(wait_for(lambda: next_number() == '4', QUEUE_PASS_SECONDS), self.server.read_output())
        self.assertEqual(len(stored(self.server, 'up.test')), 3)


if __name__ == '__main__':
    unittest.main()
