"""IMAP4 message commands through the real program with imaplib: FETCH of
SMTP mail is what the SMTP client sent, APPEND keeps or refuses a message
whole, COPY, STORE, folder commands and refused names."""

import glob
import os
import re
import smtplib
import socket
import threading
import unittest

import imaplib

from imaptalk import ImapTalk
from wdharness import WdServer, TEST_USER, TEST_PASSWORD, wait_for

BODY = '.\r\n..two dots\r\nplain\r\n.leading\r\n'


def stored(server, folder='inbox', user='test'):
    return sorted(p for p in glob.glob(os.path.join(server.path('mail', user, folder), '*'))
                  if os.path.basename(p).isdigit())


def usage_of(imap):
    typ, data = imap.getquota('""')
    return int(re.search(rb'STORAGE (\d+)', data[0]).group(1))


class ImapMessages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.config('wdmail.txt', 'SEARCHINTERVAL', '60')
        cls.server.config('wdmail.txt', 'SIZELIMIT', '100000')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def imap(self):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        self.addCleanup(m.shutdown)
        self.assertEqual(m.login(TEST_USER, TEST_PASSWORD)[0], 'OK')
        return m

    def test_fetch_gives_what_smtp_received(self):
        before = len(stored(self.server))
        message = 'From: a@example.org\r\nSubject: dots\r\n\r\n' + BODY
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.sendmail('a@example.org', ['test@localhost'], message)
        self.assertTrue(wait_for(lambda: len(stored(self.server)) == before + 1))
        m = self.imap()
        typ, data = m.select('INBOX')
        number = data[0].decode()
        typ, data = m.fetch(number, '(RFC822.SIZE BODY.PEEK[])')
        whole = data[0][1]
        size = int(re.search(rb'RFC822.SIZE (\d+)', data[0][0]).group(1))
        self.assertEqual(size, len(whole))
        self.assertTrue(whole.endswith(b'\r\n\r\n' + BODY.encode()), whole)
        typ, data = m.fetch(number, '(BODY.PEEK[TEXT])')
        self.assertEqual(data[0][1], BODY.encode())
        # A header field list: only those lines, the message stays unseen,
        # and the same command again comes from the cache.
        for _ in range(2):
            typ, data = m.fetch(number, '(BODY.PEEK[HEADER.FIELDS (Subject)])')
            self.assertEqual(data[0][1], b'Subject: dots\r\n\r\n')
        typ, data = m.fetch(number, '(FLAGS)')
        self.assertIn(b'\\Unseen', data[0])
        # A body fetch marks it seen and says so.
        typ, data = m.fetch(number, '(BODY[TEXT])')
        self.assertIn(b'\\Seen', data[-1] if isinstance(data[-1], bytes) else data[0][0])
        typ, data = m.fetch(number, '(FLAGS)')
        self.assertIn(b'\\Seen', data[0])

    def test_partial_fetch_origins(self):
        message = b'Subject: p\r\n\r\n0123456789\r\n'
        m = self.imap()
        m.create('Partial')
        self.assertEqual(m.append('Partial', None, None, message)[0], 'OK')
        t = ImapTalk(self.server.ports['imap'])
        self.addCleanup(t.close)
        t.command('a', 'LOGIN %s "%s"' % (TEST_USER, TEST_PASSWORD))
        self.assertEqual(t.command('b', 'SELECT Partial')[-1][:4], b'b OK')
        huge = 2 ** 64 - 1
        rows = [
            ('0.5', message[:5]),
            ('3.1000', message[3:]),
            ('%d.10' % len(message), b''),
            # start + origin or origin + count used to wrap.
            ('%d.10' % huge, b''),
            ('2.%d' % huge, message[2:]),
            ('%d.%d' % (huge, huge), b''),
            # No sign, no overflow, no blanks, no zero count.
            ('-1.5', None), ('%d.1' % (huge + 1), None), ('1.-1', None),
            ('+1.5', None), ('1. 5', None), ('1.0', None), ('1', None),
        ]
        for number, (partial, expected) in enumerate(rows):
            with self.subTest(partial=partial):
                tag = 'p%d' % number
                t.send('%s FETCH 1 BODY.PEEK[]<%s>\r\n' % (tag, partial))
                line = t.line()
                if expected is None:
                    self.assertTrue(line.startswith(tag.encode() + b' BAD'), line)
                    continue
                found = re.search(rb'\{(\d+)\}$', line)
                self.assertIsNotNone(found, line)
                size = int(found.group(1))
                while len(t.buffer) < size:
                    t.buffer += t.sock.recv(65536)
                data, t.buffer = t.buffer[:size], t.buffer[size:]
                self.assertEqual(data, expected)
                self.assertEqual(t.until(tag)[-1], tag.encode() + b' OK FETCH completed')

    def test_append_is_whole_or_nothing(self):
        m = self.imap()
        m.create('Box')
        used = usage_of(m)
        for message in (b'', b'Subject: x\r\n\r\n.one\r\n..two\r\n', b'x' * 5000):
            typ, data = m.append('Box', '(\\Flagged)', None, message)
            self.assertEqual(typ, 'OK', data)
            uid = re.search(rb'APPENDUID \d+ (\d+)', data[0]).group(1).decode()
            m.select('Box', readonly=True)
            typ, data = m.uid('FETCH', uid, '(FLAGS BODY.PEEK[])')
            self.assertEqual(data[0][1] if message else data[0][1], message)
            self.assertIn(b'\\Flagged', data[0][0] + (data[1] if len(data) > 1 else b''))
        self.assertEqual(usage_of(m), used + (5000 + 30) // 1024)

        talk = ImapTalk(self.server.ports['imap'])
        self.addCleanup(talk.close)
        talk.command('a', 'LOGIN test "%s"' % TEST_PASSWORD)
        # Over SIZELIMIT, and no plain number: refused before any "+".
        self.assertEqual(talk.command('b', 'APPEND Box {100001}'),
                         [b'b NO [TOOBIG] APPEND failed - message too large'])
        self.assertEqual(talk.command('c', 'APPEND Box {4294967295}'),
                         [b'c NO [TOOBIG] APPEND failed - message too large'])
        self.assertEqual(talk.command('d', 'APPEND Box {1x}'), [b'd BAD APPEND invalid literal'])
        self.assertEqual(talk.command('e', 'APPEND Nowhere {1}'), [b'e NO [TRYCREATE] APPEND failed'])
        # Pipelined after the literal: the next command still runs.
        talk.send('f APPEND Box {3}\r\n')
        self.assertTrue(talk.line().startswith(b'+ '))
        talk.send('abc\r\ng NOOP\r\n')
        self.assertTrue(talk.line().startswith(b'f OK [APPENDUID'))
        self.assertEqual(talk.until('g')[-1], b'g OK NOOP completed')

        # Broken off: no message, no usage.
        count = len(stored(self.server, 'Box'))
        used = usage_of(m)
        broken = ImapTalk(self.server.ports['imap'])
        broken.command('a', 'LOGIN test "%s"' % TEST_PASSWORD)
        broken.send('b APPEND Box {50000}\r\n')
        self.assertTrue(broken.line().startswith(b'+ '))
        broken.send('x' * 20000)
        broken.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(broken.closed())
        broken.close()
        self.assertEqual(len(stored(self.server, 'Box')), count)
        self.assertFalse([p for p in os.listdir(self.server.path('mail', 'test', 'Box')) if p.startswith('WD')])
        self.assertEqual(usage_of(m), used)

    def test_copy_store_and_folders(self):
        m = self.imap()
        self.assertEqual(m.create('Src')[0], 'OK')
        self.assertEqual(m.create('Src')[0], 'NO')
        for i in range(4):
            m.append('Src', None, None, b'Subject: %d\r\n\r\nbody\r\n' % i)
        m.create('Dst')
        m.select('Src')
        typ, data = m.copy('1:3', 'Dst')
        self.assertEqual(typ, 'OK')
        self.assertRegex(data[0], rb'^\[COPYUID \d+ 1:3 1:3\] COPY completed$')
        # The response code comes right after NO; TRYCREATE only for a missing folder.
        self.assertEqual(m.copy('1', 'Missing'), ('NO', [b'[TRYCREATE] COPY failed']))
        self.assertEqual(len(stored(self.server, 'Dst')), 3)

        for command, flags, expected in [
                ('+FLAGS', '(\\Deleted $USER1)', b'(\\Unseen \\Deleted $USER1)'),
                ('-FLAGS', '($USER1)', b'(\\Unseen \\Deleted)'),
                ('+FLAGS', '(\\Flagged \\Answered)', b'(\\Unseen \\Deleted \\Flagged \\Answered)'),
                ('FLAGS', '(\\Seen)', b'(\\Seen)')]:
            typ, data = m.store('2', command, flags)
            self.assertEqual(typ, 'OK')
            self.assertIn(b'FLAGS ' + expected, data[0])
        m.store('2:3', '+FLAGS', '(\\Deleted)')
        typ, data = m.expunge()
        self.assertEqual(data, [b'2', b'2'])
        self.assertEqual(len(stored(self.server, 'Src')), 2)

        # RENAME of INBOX moves its messages and leaves it, empty.
        inbox = len(stored(self.server))
        self.assertEqual(m.rename('INBOX', 'Moved')[0], 'OK')
        self.assertEqual(len(stored(self.server, 'Moved')), inbox)
        self.assertEqual(stored(self.server), [])
        typ, data = m.list()
        self.assertIn(b'"Moved"', b' '.join(data))
        self.assertEqual(m.delete('INBOX')[0], 'NO')
        self.assertEqual(m.rename('Moved', '#shared/x')[0], 'NO')

    def test_failed_copy_to_an_existing_folder(self):
        m = self.imap()
        m.create('CopyFrom')
        m.create('CopyTo')
        for i in range(3):
            m.append('CopyFrom', None, None, b'Subject: %d\r\n\r\nbody\r\n' % i)
        m.select('CopyFrom')
        # The store can no longer read the last source: the copy fails after
        # two copies were made, and takes them back.
        os.remove(stored(self.server, 'CopyFrom')[2])
        self.assertEqual(m.copy('1:3', 'CopyTo'), ('NO', [b'COPY failed']))
        self.assertEqual(stored(self.server, 'CopyTo'), [])
        typ, data = m.copy('1:2', 'CopyTo')
        self.assertEqual(typ, 'OK')
        self.assertEqual(len(stored(self.server, 'CopyTo')), 2)

    def test_search(self):
        m = self.imap()
        m.create('Find')
        for subject, body, flags in (('alpha one', 'gamma here', '(\\Seen)'),
                                     ('beta two', 'nothing', None),
                                     ('Alpha three', 'GAMMA again ' + 'x' * 3000, '(\\Deleted)')):
            m.append('Find', flags, None,
                     ('From: Ann <ann@x.test>\r\nSubject: %s\r\n\r\n%s\r\n' % (subject, body)).encode())
        m.select('Find')
        cases = [
            ('ALL', b'1 2 3'),
            ('1:4294967295', b'1 2 3'),
            ('2:*', b'2 3'),
            ('UNSEEN', b'2 3'),
            ('NOT SEEN', b'2 3'),
            ('SEEN', b'1'),
            ('SUBJECT alpha', b'1 3'),
            ('SUBJECT "alpha three"', b'3'),
            ('OR SUBJECT beta BODY gamma', b'1 2 3'),
            ('BODY gamma NOT DELETED', b'1'),
            ('TEXT ann@x.test', b'1 2 3'),
            ('FROM ann SUBJECT beta', b'2'),
            ('HEADER Subject one', b'1'),
            ('LARGER 1000', b'3'),
            ('(DELETED) (SUBJECT alpha)', b'3'),
            ('SINCE 1-Jan-2000', b'1 2 3'),
            ('BEFORE 1-Jan-2000', b''),
            ('CHARSET UTF-8 SUBJECT beta', b'2'),
        ]
        for criteria, expected in cases:
            with self.subTest(criteria=criteria):
                typ, data = m.search(None, criteria)
                self.assertEqual(typ, 'OK')
                self.assertEqual(data[0], expected)
        typ, data = m.uid('SEARCH', 'DELETED')
        self.assertEqual(len(data[0].split()), 1)
        for bad in ('FROB', 'SUBJECT', 'BEFORE 1-Foo-2000', '0', '(ALL'):
            with self.subTest(bad=bad):
                self.assertRaises(imaplib.IMAP4.error, m.search, None, bad)
        typ, data = m._simple_command('SEARCH', 'CHARSET', 'ISO-8859-1', 'ALL')
        self.assertEqual(typ, 'NO')

        # SORT: base subjects in order; equal keys keep the message order.
        m.append('Find', None, None, b'Subject: Re: beta two\r\nDate: 1 Jan 2001 00:00:00 +0000\r\n\r\nx\r\n')
        for keys, criteria, expected in [
                ('(SUBJECT)', 'ALL', b'1 3 2 4'),
                ('(REVERSE SUBJECT)', 'ALL', b'2 4 3 1'),
                ('(SUBJECT REVERSE SIZE)', 'UNDELETED', b'1 4 2'),
                ('(SIZE)', 'SUBJECT beta', b'2 4'),
                ('(DATE)', 'ALL', b'4 1 2 3')]:
            with self.subTest(keys=keys):
                typ, data = m.sort(keys, 'UTF-8', criteria)
                self.assertEqual(typ, 'OK')
                self.assertEqual(data[0], expected)
        self.assertRaises(imaplib.IMAP4.error, m.sort, '(NOSUCHKEY)', 'UTF-8', 'ALL')
        self.assertEqual(m._simple_command('SORT', '(SUBJECT)', 'KOI8-R', 'ALL')[0], 'NO')

    def test_concurrent_stores_lose_no_flag(self):
        m = self.imap()
        m.create('Race')
        m.append('Race', None, None, b'Subject: race\r\n\r\nx\r\n')
        flags = ['$USER1', '$USER2', '$USER3', '$USER4', '$USER5', '\\Flagged', '\\Answered', '\\Draft']
        sessions = []
        for _ in flags:
            s = self.imap()
            s.select('Race')
            sessions.append(s)
        m.select('Race')
        for _ in range(5):
            barrier = threading.Barrier(len(flags))

            def flag(session, name):
                barrier.wait()
                session.store('1', '+FLAGS.SILENT', '(%s)' % name)
            threads = [threading.Thread(target=flag, args=(s, f)) for s, f in zip(sessions, flags)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            typ, data = m.fetch('1', '(FLAGS)')
            for name in flags:
                self.assertIn(name.encode(), data[0])
            m.store('1', 'FLAGS.SILENT', '()')

    def test_refused_names(self):
        m = self.imap()
        outside = self.server.path('mail')
        before = sorted(os.listdir(outside))
        for name in ('"../test2/inbox"', '""', '"a//b"', '"#foo"', '"/abs"'):
            for call in (lambda: m.create(name), lambda: m.delete(name), lambda: m.rename('Src', name),
                         lambda: m.subscribe(name), lambda: m.status(name, '(MESSAGES)'),
                         lambda: m.append(name, None, None, b'x')):
                typ, data = call()
                self.assertEqual(typ, 'NO', (name, data))
        self.assertEqual(sorted(os.listdir(outside)), before)


if __name__ == '__main__':
    unittest.main()
