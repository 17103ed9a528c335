"""Files of a folder changed behind the program's back, as an administrator,
an editor's save or a restore does it, without control.ctl's change count
moving: a flag word rewritten in place, a status file replaced by rename, a
message file replaced by rename with a longer one. A new connection sees
each change (with the result cache on too), and no literal is ever shorter or longer than the message
file it is read from."""

import glob
import imaplib
import os
import re
import time
import unittest

from mailtesthelp import add_account
from wdharness import WdServer

USER = 'cf'
PASSWORD = 'Changed-secret-1'
FIRST = b'From: a@example.org\r\nSubject: first\r\n\r\nshort body\r\n'
LONGER = b'From: a@example.org\r\nSubject: replaced\r\n\r\n' + b'y' * 70 + b'\r\n' + b'z' * 600 + b'\r\n'


class ChangedFiles(unittest.TestCase):
    searchinterval = None

    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        add_account(cls.server, USER, PASSWORD)
        if cls.searchinterval:
            cls.server.config('wdmail.txt', 'SEARCHINTERVAL', cls.searchinterval)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def imap(self, cleanup=True):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'], timeout=30)
        if cleanup:
            self.addCleanup(m.shutdown)
        m.login(USER, PASSWORD)
        return m

    def fetch(self, m):
        """UID, flags, RFC822.SIZE and BODY[] of the first message."""
        typ, data = m.fetch('1', '(UID FLAGS RFC822.SIZE BODY.PEEK[])')
        self.assertEqual(typ, 'OK')
        head, body = data[0]
        flags = set(re.search(rb'FLAGS \(([^)]*)\)', head).group(1).decode().split())
        size = int(re.search(rb'RFC822.SIZE (\d+)', head).group(1))
        # The literal and the size must agree with each other whatever the index knows.
        return flags, size, body

    def seen_by_new_connection(self, wanted):
        """Polls new connections until `wanted(flags, size, body)` holds."""
        deadline = time.monotonic() + 20
        while True:
            m = self.imap(cleanup=False)
            m.select('INBOX')
            got = self.fetch(m)
            m.logout()
            if wanted(*got) or time.monotonic() > deadline:
                return got
            time.sleep(0.2)

    def test_each_change_seen_by_a_new_connection(self):
        m = self.imap()
        m.append('INBOX', None, None, FIRST)
        m.select('INBOX')
        typ, data = m.fetch('1', '(UID)')
        uid = int(re.search(rb'UID (\d+)', data[0]).group(1))
        base = self.server.path('mail', USER, 'inbox', '%010d' % uid)
        flags, size, body = self.fetch(m)
        self.assertEqual((size, body), (len(FIRST), FIRST))
        with open(base + '.ctl', 'rb') as f:
            header = f.read()

        # The flag word rewritten in place (same inode, same size).
        with open(base + '.ctl', 'r+b') as f:
            f.write(b'%010d' % 0x40)
        flags, _, _ = self.seen_by_new_connection(lambda fl, s, b: '\\Flagged' in fl)
        self.assertIn('\\Flagged', flags)

        # The status file replaced by rename.
        with open(base + '.new', 'wb') as f:
            f.write(b'%010d' % 0x8 + header[10:])
        os.rename(base + '.new', base + '.ctl')
        flags, _, _ = self.seen_by_new_connection(lambda fl, s, b: '\\Answered' in fl)
        self.assertEqual(('\\Answered' in flags, '\\Flagged' in flags), (True, False))

        # The message file replaced by rename with a longer one: the
        # selected session's next FETCH already sends the new file whole,
        # and a new connection sees its size.
        with open(base + '.new', 'wb') as f:
            f.write(LONGER)
        os.rename(base + '.new', base)
        _, _, body = self.fetch(m)
        self.assertEqual(body, LONGER)
        _, size, body = self.seen_by_new_connection(lambda fl, s, b: s == len(LONGER))
        self.assertEqual((size, body), (len(LONGER), LONGER))
        typ, data = m.fetch('1', '(RFC822.SIZE)')
        self.assertIn(b'RFC822.SIZE %d' % len(LONGER), data[0])

    def uids(self, m, command):
        typ, data = m.uid(*command) if command[0] != 'FETCH' else m.fetch(*command[1:])
        self.assertEqual(typ, 'OK')
        if command[0] == 'SEARCH':
            return [int(u) for u in data[0].split()]
        return [int(re.search(rb'UID (\d+)', d).group(1)) for d in data if d]

    def filled(self, folder, count):
        """A session with `folder` of `count` new messages selected, and their UIDs."""
        m = self.imap()
        m.create(folder)
        for i in range(count):
            m.append(folder, None, None, b'Subject: %d\r\n\r\nbody\r\n' % i)
        m.select(folder)
        return m, self.uids(m, ('SEARCH', 'ALL'))

    def test_message_file_deleted_by_hand(self):
        """Its status file left (a partial restore, a file-system fault): a
        new connection's EXISTS, FETCH 1:* and UID SEARCH ALL agree with the
        files, and the selected session hears of it as an expunge."""
        m, held = self.filled('gone', 20)
        self.assertEqual(len(held), 20)
        os.unlink(self.server.path('mail', USER, 'gone', '%010d' % held[6]))
        left = held[:6] + held[7:]

        # The removal moved the directory: the next use of the folder lists it again.
        fresh = self.imap()
        typ, data = fresh.select('gone')
        self.assertEqual(int(data[0]), len(left))
        self.assertEqual(self.uids(fresh, ('FETCH', '1:*', '(UID FLAGS)')), left)
        self.assertEqual(self.uids(fresh, ('SEARCH', 'ALL')), left)
        typ, data = fresh.status('gone', '(MESSAGES)')
        self.assertIn(b'MESSAGES %d' % len(left), data[0])

        # The selected session keeps its numbers until a command that may
        # renumber them, then hears of the seventh as expunged.
        self.assertEqual(self.uids(m, ('SEARCH', 'ALL')), held)
        m.noop()
        self.assertEqual(m.response('EXPUNGE'), ('EXPUNGE', [b'7']))
        self.assertEqual(self.uids(m, ('SEARCH', 'ALL')), left)

    def test_next_uid_lowered_by_hand(self):
        """control.ctl's next UID set back to 3 (by hand, or an older
        control.ctl put back) while UIDs up to 17 were given out: UIDNEXT
        and the next APPEND stay above every UID the folder has held."""
        m, held = self.filled('lowered', 17)
        self.assertEqual(held, list(range(1, 18)))
        # 12 and the highest one expunged.
        m.store('12,17', '+FLAGS', '(\\Deleted)')
        m.expunge()
        m.close()
        control = self.server.path('mail', USER, 'lowered', 'control.ctl')
        with open(control) as f:
            numbers = f.read().split()
        numbers[1] = '3'
        with open(control, 'w') as f:
            f.write(' '.join(numbers) + '\r\n')

        fresh = self.imap()
        fresh.select('lowered')
        self.assertEqual(fresh.response('UIDNEXT'), ('UIDNEXT', [b'18']))
        typ, data = fresh.append('lowered', None, None, b'Subject: new\r\n\r\nbody\r\n')
        self.assertEqual(typ, 'OK')
        self.assertEqual(int(re.search(rb'APPENDUID \d+ (\d+)', data[0]).group(1)), 18)
        # The store's lines go to the debug log that opened last.
        logs = ''
        for path in glob.glob(self.server.path('logs', '*-debug.log')):
            with open(path, errors='replace') as f:
                logs += f.read()
        self.assertIn("control.ctl' from 3 to 18", logs)


class ChangedFilesWithCachedAnswers(ChangedFiles):
    """The same with the result cache on: a cached answer of the folder is
    not given once its files changed."""
    searchinterval = '60'


if __name__ == '__main__':
    unittest.main()
