"""Hostile NNTP input on raw sockets: group names that are not names, end
lines smuggled into an article, articles too big or without groups."""

import glob
import os
import socket
import unittest

from wdharness import WdServer

SIZELIMIT = 12000


def stored(server, group):
    folder = server.path('news', '#news', *group.split('.'))
    return sorted(p for p in glob.glob(os.path.join(folder, '*')) if os.path.basename(p).isdigit())


def queue_files(server):
    return sorted(n for n in os.listdir(server.path('queue')) if n != '.keep')


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.file = self.sock.makefile('rb')
        self.file.readline()

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        return self.file.readline()

    def command(self, text):
        self.send(text + b'\r\n')
        return self.line()

    def close(self):
        self.file.close()
        self.sock.close()


class NntpHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdnews.txt', 'SIZELIMIT', str(SIZELIMIT))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.c = Connection(self.server.ports['nntp'])
        self.addCleanup(self.c.close)

    def post(self, article):
        self.assertTrue(self.c.command(b'POST').startswith(b'340'))
        self.c.send(article)
        return self.c.line()

    def test_names_that_are_not_group_names(self):
        names = [b'..', b'local..general', b'local/general', b'../../etc', b'#news', b'.local', b'local.',
                 b'local.general/..', b'a' * 300, b'local.gen\x01eral']
        for name in names:
            for command in (b'GROUP ', b'LISTGROUP ', b'NEWNEWS '):
                tail = b' 20000101 000000' if command == b'NEWNEWS ' else b''
                reply = self.c.command(command + name + tail)
                self.assertTrue(reply.startswith(b'411'), (command, name, reply))
        self.assertTrue(self.c.command(b'GROUP local.general').startswith(b'211'))

    def test_smuggled_end_lines_stay_in_the_article(self):
        before = len(stored(self.server, 'local.general'))
        # A "." ended by a bare LF, and "." CR LF as the tail of a line
        # longer than the server's buffer: neither ends the article.
        long_line = b'x' * 8191 + b'.\r\n'
        article = (b'Newsgroups: local.general\r\nSubject: smuggle\r\n\r\n'
                   b'first\r\n.\nQUIT\r\n' + long_line + b'GROUP local.general\r\n.\r\n')
        self.assertTrue(self.post(article).startswith(b'240'))
        self.assertTrue(self.c.command(b'NOOP').startswith(b'250'))
        files = stored(self.server, 'local.general')
        self.assertEqual(len(files), before + 1)
        with open(files[-1], 'rb') as f:
            text = f.read()
        self.assertIn(b'first\r\n..\r\nQUIT\r\n' + long_line + b'GROUP local.general\r\n', text)
        self.assertTrue(text.endswith(b'GROUP local.general\r\n'))

    def test_refused_articles_leave_nothing(self):
        before = len(stored(self.server, 'local.general'))
        rows = [
            (b'Newsgroups: local.general\r\n\r\n' + (b'z' * 78 + b'\r\n') * (SIZELIMIT // 80 + 1) + b'.\r\n',
             b'441 ... Size too big'),
            (b'Subject: no groups\r\n\r\nbody\r\n.\r\n', b'441'),
            (b'Newsgroups: ../../etc,local/general\r\n\r\nbody\r\n.\r\n', b'441'),
            (b'.\r\n', b'441 Storage failure'),
        ]
        for article, expected in rows:
            self.assertTrue(self.post(article).startswith(expected), article[:40])
            self.assertTrue(self.c.command(b'NOOP').startswith(b'250'))
        self.assertEqual(len(stored(self.server, 'local.general')), before)
        self.assertEqual(queue_files(self.server), [])

    def test_bad_names_among_good_ones_are_skipped(self):
        before = len(stored(self.server, 'local.general'))
        reply = self.post(b'Newsgroups: ../x, local.general ,#bad\r\nSubject: s\r\n\r\nbody\r\n.\r\n')
        self.assertTrue(reply.startswith(b'240'), reply)
        self.assertEqual(len(stored(self.server, 'local.general')), before + 1)
        self.assertEqual(queue_files(self.server), [])
        self.assertFalse(os.path.exists(self.server.path('news', 'x')))


if __name__ == '__main__':
    unittest.main()
