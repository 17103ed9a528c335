"""QMTP through the real program: netstring framing, delivery to local
inboxes, answers per recipient, and what POP3 then reads back."""

import os
import re
import socket
import time
import unittest

from mailtesthelp import RawPop, add_account, inbox_usage, stored_messages
from wdharness import WdServer, wait_for

PASSWORD = 'qmtp-secret'


def ns(data):
    return b'%d:%s,' % (len(data), data)


def envelope(message, sender, recipients):
    """One QMTP message: the message netstring (with its LF line-end code),
    the sender and the recipient list."""
    return ns(b'\n' + message) + ns(sender) + ns(b''.join(ns(r) for r in recipients))


def read_answers(sock, count):
    """`count` netstring answers."""
    data, answers = b'', []
    while len(answers) < count:
        match = re.match(rb'(\d+):', data)
        if match:
            length = int(match.group(1))
            end = match.end() + length
            if len(data) > end:
                assert data[end:end + 1] == b',', data
                answers.append(data[match.end():end])
                data = data[end + 1:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError('closed after %r' % answers)
        data += chunk
    return answers


class Qmtp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdmail.txt', 'NOQMTP', '0')
        cls.server.config('wdmail.txt', 'SIZELIMIT', '100000')
        for name in ('ann', 'bob', 'carol@other.test', 'full', 'pair', 'framing'):
            add_account(cls.server, name, PASSWORD)
        with open(os.path.join(cls.server.data, 'wdmail.txt'), 'a') as f:
            f.write('SYMBOL ~full/=MBOXLIMIT 1000\n')
        cls.server.wait_for = ['smtp', 'pop3', 'qmtp']
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def connect(self):
        sock = socket.create_connection(('127.0.0.1', self.server.ports['qmtp']), timeout=20)
        self.addCleanup(sock.close)
        return sock

    def send(self, message, recipients, sender=b'sender@example.org'):
        sock = self.connect()
        sock.sendall(envelope(message, sender, recipients))
        return read_answers(sock, len(recipients))

    def temporary_files(self):
        return [n for n in os.listdir(self.server.path('queue')) if n.startswith('WD')]

    def assertClosedWithoutTrace(self, sock):
        sock.settimeout(10)
        try:
            while sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        self.assertTrue(wait_for(lambda: not self.temporary_files()), self.temporary_files())

    def test_recipients_answered_in_order_and_message_read_back_by_pop3(self):
        message = b'Subject: q\n\nfirst\n.\n..two dots\n.x\nwindows line\r\nno final line feed'
        answers = self.send(message, [b'ann@localhost', b'nobody@localhost', b'BOB@localhost',
                                      b'carol|other.test@localhost'])
        self.assertEqual([a[:1] for a in answers], [b'K', b'D', b'K', b'K'])
        self.assertRegex(answers[0], rb'^Kok \d+$')
        self.assertRegex(answers[1], rb'^Derr \d+ could not deliver$')
        self.assertEqual(self.temporary_files(), [])
        # Store form: CR LF line ends, a leading dot doubled, a last line ended.
        stored = (b'Subject: q\r\n\r\nfirst\r\n..\r\n...two dots\r\n..x\r\nwindows line\r\n'
                  b'no final line feed\r\n')
        for user in ('ann', 'bob', 'carol@other.test'):
            with self.subTest(user=user):
                [path] = stored_messages(self.server, user)
                with open(path, 'rb') as f:
                    self.assertEqual(f.read(), stored)
                p = RawPop(self.server.ports['pop3']).login(user, PASSWORD)
                first, sent = p.multi('RETR 1')
                self.assertEqual(sent, stored)
                p.quit()

    def test_single_recipient_is_moved_and_ids_differ(self):
        sock = self.connect()
        sock.sendall(envelope(b'Subject: 1\n\none\n', b'', [b'pair@localhost']) +
                     envelope(b'Subject: 2\n\ntwo\n', b'', [b'pair@localhost']))
        self.assertEqual([a[:1] for a in read_answers(sock, 2)], [b'K', b'K'])
        self.assertEqual(self.temporary_files(), [])
        ids = []
        for path in stored_messages(self.server, 'pair'):
            with open(path + '.ctl', 'rb') as f:
                ids.append(f.read().split(b'<', 1)[1])
        self.assertEqual(len(ids), 2)
        self.assertNotEqual(ids[0], ids[1])

    def test_quota(self):
        # 900 bytes stored, then 200 more do not fit in 1000.
        self.assertEqual(self.send(b'x' * 897 + b'\n', [b'full@localhost'])[0][:1], b'K')
        self.assertEqual(inbox_usage(self.server, 'full'), 899)
        [answer] = self.send(b'y' * 199 + b'\n', [b'full@localhost'])
        self.assertRegex(answer, rb'^Derr \d+ mailbox full$')
        self.assertEqual(len(stored_messages(self.server, 'full')), 1)
        self.assertEqual(self.temporary_files(), [])

    def test_message_over_the_size_limit_is_refused_for_each_recipient(self):
        answers = self.send(b'z' * 100001, [b'ann@localhost', b'bob@localhost'])
        self.assertEqual([a[:1] for a in answers], [b'D', b'D'])
        self.assertEqual(self.temporary_files(), [])

    def test_bad_framings_close_and_leave_nothing(self):
        good = envelope(b'Subject: f\n\nbody\n', b's@x', [b'framing@localhost'])
        cases = {
            'no colon': b'123456789012',
            'eleven digits': b'00000000001:\n,',
            'over 32 bits': b'4294967296:',
            'not a digit': b'1x:',
            'empty message': b'0:,' + ns(b's') + ns(ns(b'framing@localhost')),
            'message without comma': b'6:\nabcde;',
            'sender too long': ns(b'\nm\n') + ns(b's' * 8193),
            'empty list': ns(b'\nm\n') + ns(b's') + b'0:,',
            'list shorter than recipient': ns(b'\nm\n') + ns(b's') + b'5:' + ns(b'framing@localhost') + b',',
            'recipients overrun the list': (ns(b'\nm\n') + ns(b's') + b'30:' + ns(b'framing@localhost') +
                                            ns(b'x@localho')),
            'recipient without comma': ns(b'\nm\n') + ns(b's') + b'21:17:framing@localhost;,',
            'close mid-message': b'100:\nSubject: cut\n\npart of it',
            'close after the sender': ns(b'\nm\n') + ns(b's'),
        }
        for name, data in cases.items():
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(data)
                if name.startswith('close'):
                    sock.shutdown(socket.SHUT_WR)
                self.assertClosedWithoutTrace(sock)
        self.assertEqual(stored_messages(self.server, 'framing'), [])

        # A length split over packets, and a netstring split inside.
        sock = self.connect()
        for i in range(0, len(good), 3):
            sock.sendall(good[i:i + 3])
            time.sleep(0.01)
        self.assertEqual(read_answers(sock, 1)[0][:1], b'K')
        self.assertEqual(len(stored_messages(self.server, 'framing')), 1)


if __name__ == '__main__':
    unittest.main()
