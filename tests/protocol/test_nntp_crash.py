"""A POST killed (kill -9, WD_CRASHPOINT) at each step of storing its
article: "240" never comes before the syncs it stands for, and after the
restart the group holds the article whole or not at all, never a cut one
and never a status file left half-way."""

import glob
import os
import signal
import socket
import unittest

from wdharness import WdServer

GROUP = 'local.general'


def article(token):
    body = ''.join('%s line %04d %s\r\n' % (token, n, 'z' * 60) for n in range(400))
    # Date and Message-ID given: the article is stored as sent.
    return ('From: crash@example.org\r\nNewsgroups: %s\r\nSubject: %s\r\nDate: Thu, 17 Dec 2026 12:00:00 +0000\r\n'
            'Message-ID: <%s@crash.example>\r\n\r\n%s' % (GROUP, token, token, body)).encode()


class Nntp:
    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        self.file = self.sock.makefile('rb')
        self.file.readline()

    def command(self, text):
        self.sock.sendall(text + b'\r\n')
        return self.file.readline()

    def post(self, text):
        """The reply to the article's end ('' when the connection closed)."""
        reply = self.command(b'POST')
        if not reply.startswith(b'340'):
            return reply
        self.sock.sendall(text + b'.\r\n')
        try:
            return self.file.readline()
        except OSError:
            return b''

    def article(self, number):
        """The article's text as sent, None when the server has none."""
        reply = self.command(b'ARTICLE %d' % number)
        if not reply.startswith(b'220'):
            return None
        lines = []
        while True:
            line = self.file.readline()
            if line == b'.\r\n':
                return b''.join(lines)
            lines.append(line[1:] if line.startswith(b'..') else line)

    def over(self, low, high):
        """The article numbers OVER lists in low-high."""
        reply = self.command(b'OVER %d-%d' % (low, high))
        if not reply.startswith(b'224'):
            return []
        numbers = []
        while True:
            line = self.file.readline()
            if line == b'.\r\n':
                return numbers
            numbers.append(int(line.split(b'\t', 1)[0]))

    def close(self):
        self.file.close()
        self.sock.close()


class PostCrash(unittest.TestCase):
    def fresh(self):
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        self.server.config('wdnews.txt', 'LOCALGROUP', GROUP)
        self.folder = self.server.path('news', '#news', *GROUP.split('.'))

    def start(self, crashpoint=None):
        s = self.server
        s.env.pop('WD_CRASHPOINT', None)
        if crashpoint:
            s.env['WD_CRASHPOINT'] = crashpoint
        s.start()
        return Nntp(s.ports['nntp'])

    def group(self, client):
        reply = client.command(b'GROUP ' + GROUP.encode()).split()
        self.assertEqual(reply[0], b'211', reply)
        return int(reply[1]), int(reply[3])

    def test_kill_at_each_step_of_storing(self):
        # (crash point, the article is there after the restart)
        cases = [
            # The article's own file: not yet named in the group.
            ('deliver-message-sync', False),
            # control.ctl's sync: the UID is taken, no file carries it yet.
            ('deliver-control-sync', False),
            # Named, its status file not yet: it comes back whole or not at all.
            ('deliver-named', None),
            # The folder's entries: all in place, only their sync was cut.
            ('deliver-directory-sync', True),
            # Its overview line and history entry written while that sync runs.
            ('deliver-directory-syncing', True),
        ]
        for point, kept in cases:
            with self.subTest(point):
                self.fresh()
                first = article('first-' + point)
                client = self.start()
                self.assertTrue(client.post(first).startswith(b'240'))
                client.close()
                self.server.stop()

                client = self.start(point)
                cut = article('cut-' + point)
                # The kill comes before any answer: no "240" for an
                # article whose syncs never ran.
                self.assertEqual(client.post(cut), b'', point)
                try:
                    status = self.server.proc.wait(timeout=30)
                except Exception:
                    self.fail('the program did not stop at ' + point)
                self.assertEqual(status, -signal.SIGKILL)
                client.close()
                self.server.kill()

                client = self.start()
                _, high = self.group(client)
                texts = [client.article(n) for n in range(1, high + 1)]
                self.assertTrue(first in texts, 'the acknowledged article is gone')
                there = cut in texts
                if kept is not None:
                    self.assertEqual(there, kept, point)
                # Only whole articles: the one acknowledged, the cut one when kept.
                self.assertEqual(len([t for t in texts if t is not None]), 2 if there else 1)
                # The overview lists each of them once, and nothing else.
                self.assertEqual(client.over(1, high), [n for n, t in enumerate(texts, 1) if t is not None], point)
                # No status file half-way (".tmp") is left in the group, and
                # no article file without its status (one nobody could read).
                self.assertEqual(glob.glob(os.path.join(self.folder, '*.tmp')), [])
                articles = [f for f in glob.glob(os.path.join(self.folder, '[0-9]*')) if '.' not in os.path.basename(f)]
                self.assertEqual([f for f in articles if not os.path.exists(f + '.ctl')], [], point)
                # A post after the restart is stored and numbered after both.
                after = article('after-' + point)
                self.assertTrue(client.post(after).startswith(b'240'))
                _, high2 = self.group(client)
                self.assertTrue(client.article(high2) == after)
                self.assertGreater(high2, high)
                client.close()
                self.server.stop()


    def test_kill_while_the_history_is_compacted_or_rebuilt(self):
        # (crash point, the file whose removal makes it run at the start)
        cases = [('history-compact-swap', None), ('history-rebuild', 'history.dat')]
        for point, removed in cases:
            with self.subTest(point):
                self.fresh()
                tokens = ['h%d-%s' % (n, point) for n in range(20)]
                client = self.start()
                for token in tokens:
                    self.assertTrue(client.post(article(token)).startswith(b'240'))
                client.close()
                self.server.stop()
                if removed:
                    os.remove(self.server.path('news', removed))

                # The history is opened at the start, or by the first offer.
                try:
                    client = self.start(point)
                    client.command(b'IHAVE <' + tokens[0].encode() + b'@crash.example>')
                    client.close()
                except (AssertionError, OSError):
                    pass
                try:
                    status = self.server.proc.wait(timeout=60)
                except Exception:
                    self.fail('the program did not stop at ' + point)
                self.assertEqual(status, -signal.SIGKILL)
                self.server.kill()

                # Every id still refused, every article there once.
                client = self.start()
                for token in tokens:
                    reply = client.command(b'IHAVE <' + token.encode() + b'@crash.example>')
                    self.assertTrue(reply.startswith(b'435'), (point, token, reply))
                count, high = self.group(client)
                self.assertEqual(count, len(tokens))
                self.assertEqual(client.over(1, high), list(range(1, len(tokens) + 1)))
                client.close()
                self.server.stop()
                # What the killed run built aside is gone, not left to pile up.
                self.assertEqual([n for n in os.listdir(self.server.path('news')) if n.endswith('.new')], [])


if __name__ == '__main__':
    unittest.main()
