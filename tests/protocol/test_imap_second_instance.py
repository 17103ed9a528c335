"""A folder changed behind a program's back: a second program on the same
store (SHARED-FS) appends, flags and expunges, and a hand edit adds and
removes message files; the first program's next SELECT, STATUS, FETCH,
SEARCH and POP3 listing show every change, though it answers them from its
index of the folder."""

import imaplib
import os
import poplib
import re
import shutil
import socket
import tempfile
import time
import unittest

from imaptalk import ImapTalk
from mailtesthelp import add_account
from wdharness import WdServer

USER = 'ix'
PASSWORD = 'Index-secret-1'


def message(n):
    return ('From: a@example.org\r\nSubject: m%d\r\nMessage-ID: <m%d@example.org>\r\n\r\nbody %d\r\n'
            % (n, n, n)).encode()


class SecondInstance(unittest.TestCase):
    def setUp(self):
        self.shared = tempfile.mkdtemp(prefix='wdindex-')
        self.addCleanup(shutil.rmtree, self.shared, True)
        os.makedirs(os.path.join(self.shared, USER, 'inbox'))
        self.servers = []
        for _ in range(2):
            server = WdServer()
            self.addCleanup(server.cleanup)
            add_account(server, USER, PASSWORD)
            server.config('wdmail.txt', 'MAILBOX', self.shared)
            server.config('wdmail.txt', 'SHARED-FS', '1')
            self.servers.append(server.start())

    def imap(self, n):
        m = imaplib.IMAP4('127.0.0.1', self.servers[n].ports['imap'], timeout=30)
        self.addCleanup(m.shutdown)
        m.login(USER, PASSWORD)
        return m

    def look(self, m):
        """What the first program shows: EXISTS of a new SELECT, STATUS
        (MESSAGES UNSEEN), the UIDs with their flags, UID SEARCH FLAGGED."""
        typ, data = m.select('INBOX')
        self.assertEqual(typ, 'OK')
        exists = int(data[0])
        typ, data = m.status('INBOX', '(MESSAGES UNSEEN)')
        found = re.search(rb'MESSAGES (\d+) UNSEEN (\d+)', data[0])
        status = (int(found.group(1)), int(found.group(2)))
        flags = {}
        if exists:
            typ, data = m.uid('FETCH', '1:*', '(FLAGS)')
            for line in data:
                uid = int(re.search(rb'UID (\d+)', line).group(1))
                flags[uid] = set(re.search(rb'FLAGS \(([^)]*)\)', line).group(1).decode().split())
        typ, data = m.uid('SEARCH', None, 'FLAGGED')
        flagged = [int(x) for x in data[0].split()]
        return exists, status, flags, flagged

    def pop3_count(self, n):
        p = poplib.POP3('127.0.0.1', self.servers[n].ports['pop3'], timeout=30)
        try:
            p.user(USER)
            p.pass_(PASSWORD)
            count = p.stat()[0]
            uidls = [line.split()[1] for line in p.uidl()[1]]
            p.quit()
        finally:
            p.close()
        return count, uidls

    def test_changes_of_the_other_program_and_by_hand_show(self):
        first = self.imap(0)
        self.assertEqual(self.look(first)[:2], (0, (0, 0)))

        # The other program appends three.
        other = self.imap(1)
        uids = []
        for n in range(3):
            typ, data = other.append('INBOX', None, None, message(n))
            uids.append(int(re.search(rb'APPENDUID \d+ (\d+)', data[0]).group(1)))
        exists, status, flags, flagged = self.look(first)
        self.assertEqual(exists, 3)
        self.assertEqual(status, (3, 3))
        self.assertEqual(sorted(flags), uids)
        self.assertEqual(flagged, [])

        # It flags one (status files only: no name in the folder changes).
        other.select('INBOX')
        other.uid('STORE', str(uids[1]), '+FLAGS', '(\\Seen \\Flagged)')
        exists, status, flags, flagged = self.look(first)
        self.assertEqual(status, (3, 2))
        self.assertEqual(flags[uids[1]], {'\\Seen', '\\Flagged'})
        self.assertEqual(flagged, [uids[1]])

        # This program flags another; both changes stay.
        first.uid('STORE', str(uids[2]), '+FLAGS', '(\\Answered)')
        exists, status, flags, flagged = self.look(first)
        self.assertEqual(flags[uids[1]], {'\\Seen', '\\Flagged'})
        self.assertIn('\\Answered', flags[uids[2]])

        # It expunges the first.
        other.uid('STORE', str(uids[0]), '+FLAGS', '(\\Deleted)')
        other.expunge()
        exists, status, flags, flagged = self.look(first)
        self.assertEqual(exists, 2)
        self.assertEqual(status, (2, 1))
        self.assertEqual(sorted(flags), uids[1:])
        self.assertEqual(self.pop3_count(0)[0], 2)

        # By hand: one message taken away, one put in under a new UID.
        inbox = os.path.join(self.shared, USER, 'inbox')
        for suffix in ('', '.ctl'):
            os.unlink(os.path.join(inbox, '%010d%s' % (uids[1], suffix)))
        new = uids[2] + 10
        with open(os.path.join(inbox, '%010d' % new), 'wb') as f:
            f.write(message(9))
        with open(os.path.join(inbox, '%010d.ctl' % new), 'wb') as f:
            f.write(b'0000000002:1700000000:%010d:%010d:<hand@example.org>\r\n' % (len(message(9)), new))
        exists, status, flags, flagged = self.look(first)
        self.assertEqual(exists, 2)
        self.assertEqual(status, (2, 1))
        self.assertEqual(sorted(flags), [uids[2], new])
        self.assertEqual(flags[new], {'\\Seen'})
        self.assertEqual(flagged, [])
        count, uidls = self.pop3_count(0)
        self.assertEqual(count, 2)
        self.assertIn('hand@example.org', [u.decode() for u in uidls])

    def test_idle_hears_the_other_programs_changes(self):
        first = self.imap(0)
        first.append('INBOX', None, None, message(0))
        watcher = ImapTalk(self.servers[0].ports['imap'], timeout=30)
        self.addCleanup(watcher.sock.close)
        watcher.command('a', 'LOGIN %s %s' % (USER, PASSWORD))
        self.assertIn(b'* 1 EXISTS', watcher.command('b', 'SELECT INBOX'))
        watcher.send('c IDLE\r\n')
        self.assertEqual(watcher.line(), b'+ idling')

        def heard(wanted):
            """Lines the watcher hears until `wanted` comes (or 20 s pass)."""
            lines = []
            deadline = time.monotonic() + 20
            watcher.sock.settimeout(1)
            while wanted not in lines and time.monotonic() < deadline:
                try:
                    lines.append(watcher.line())
                except socket.timeout:
                    continue
            return lines

        # An APPEND and an EXPUNGE by the other program, heard while idling.
        other = self.imap(1)
        other.append('INBOX', None, None, message(1))
        self.assertIn(b'* 2 EXISTS', heard(b'* 2 EXISTS'))
        other.select('INBOX')
        other.store('1', '+FLAGS', '(\\Deleted)')
        other.expunge()
        self.assertIn(b'* 1 EXPUNGE', heard(b'* 1 EXPUNGE'))
        watcher.sock.settimeout(30)
        watcher.send('DONE\r\n')
        self.assertEqual(heard(b'c OK IDLE terminated')[-1], b'c OK IDLE terminated')


if __name__ == '__main__':
    unittest.main()
