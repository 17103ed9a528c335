"""IMAP4 FETCH answers leave in large writes: a bulk FETCH of many messages
takes a few sends, not one per line, and still carries every byte; a
one-message FETCH and its tagged line leave in one send."""

import unittest

import imaplib

from imaptalk import ImapTalk
from syscalltrace import SyscallTrace
from wdharness import WdServer, TEST_USER, TEST_PASSWORD

COUNT = 40


def message(n):
    lines = ['From: a@example.org', 'Subject: bulk %d' % n, '']
    lines += ['line %d of message %d, some text to fill it %s' % (i, n, 'x' * 20) for i in range(60)]
    lines.append('.leading dot stays')
    return ('\r\n'.join(lines) + '\r\n').encode()


class ImapFetchWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.start()
        m = imaplib.IMAP4('127.0.0.1', cls.server.ports['imap'])
        m.login(TEST_USER, TEST_PASSWORD)
        m.create('Bulk')
        for n in range(COUNT):
            typ, _ = m.append('Bulk', None, None, message(n))
            assert typ == 'OK'
        m.logout()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def talk(self):
        t = ImapTalk(self.server.ports['imap'])
        self.addCleanup(t.sock.close)
        t.send('a LOGIN %s %s\r\n' % (TEST_USER, TEST_PASSWORD))
        self.assertTrue(t.until('a')[-1].startswith(b'a OK'))
        t.send('b SELECT Bulk\r\n')
        self.assertTrue(t.until('b')[-1].startswith(b'b OK'))
        return t

    def fetch(self, t, tag, command):
        """Sends the command and answers the raw answer up to the tagged line."""
        t.send('%s %s\r\n' % (tag, command))
        end = ('\r\n%s ' % tag).encode()
        while end not in t.buffer or not t.buffer.endswith(b'\r\n'):
            chunk = t.sock.recv(1 << 20)
            self.assertTrue(chunk, t.buffer[-200:])
            t.buffer += chunk
        answer, t.buffer = t.buffer, b''
        return answer

    def test_bulk_fetch_is_a_few_sends_with_every_byte(self):
        t = self.talk()
        for command in ['UID FETCH 1:* (BODY.PEEK[])', 'FETCH 1:* (FLAGS BODY[])']:
            with self.subTest(command=command):
                with SyscallTrace(self.server.proc.pid, ['sendto']) as trace:
                    answer = self.fetch(t, 'c', command)
                self.assertIn(b'\r\nc OK', answer)
                # ~170 KB of 62-line messages: a send per line would be thousands.
                self.assertLessEqual(trace.count('sendto'), 4, answer[-100:])
                bodies = answer.split(b'}\r\n')[1:]
                self.assertEqual(len(bodies), COUNT)
                for n, body in enumerate(bodies):
                    self.assertTrue(body.startswith(message(n)), (n, body[:80]))

    def test_one_message_and_its_tagged_line_in_one_send(self):
        t = self.talk()
        for tag, command in [('d', 'FETCH 3 (BODY.PEEK[])'), ('e', 'FETCH 3 (BODY.PEEK[])'),
                             ('f', 'UID FETCH 4 (FLAGS BODY[TEXT])'), ('g', 'FETCH 5 (UID RFC822.SIZE)')]:
            with self.subTest(command=command):
                with SyscallTrace(self.server.proc.pid, ['sendto']) as trace:
                    answer = self.fetch(t, tag, command)
                self.assertRegex(answer, (r'\r\n%s OK .*\r\n$' % tag).encode())
                self.assertEqual(trace.count('sendto'), 1, answer[-100:])


if __name__ == '__main__':
    unittest.main()
