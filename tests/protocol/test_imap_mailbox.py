"""IMAP4 on a selected mailbox through the real program: IDLE and NOOP
report other sessions' changes, the result cache never crosses accounts or
folders differing in case, names outside the user's tree are refused."""

import glob
import imaplib
import os
import re
import shutil
import smtplib
import time
import unittest

from imaptalk import ImapTalk
from test_imap_session import account_line
from wdharness import WdServer, TEST_USER, TEST_PASSWORD, wait_for


def deliver(server, recipient, subject):
    with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
        s.sendmail('sender@example.org', [recipient],
                   'From: sender@example.org\r\nSubject: %s\r\n\r\nbody\r\n' % subject)


def stored(server, user, folder='inbox'):
    directory = server.path('mail', user, folder)
    return sorted(p for p in glob.glob(os.path.join(directory, '*'))
                  if os.path.basename(p).isdigit())


class ImapMailbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        with open(cls.server.path('data', 'accounts'), 'a') as f:
            f.write(account_line('alice', 'alice-pw'))
        cls.server.config('wdmail.txt', 'SEARCHINTERVAL', '60')
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def login(self, user=TEST_USER, password=TEST_PASSWORD):
        t = ImapTalk(self.server.ports['imap'])
        self.addCleanup(t.close)
        self.assertTrue(t.command('L', 'LOGIN %s "%s"' % (user, password))[-1].startswith(b'L OK'))
        return t

    def fill(self, user, count, folder='inbox'):
        before = len(stored(self.server, user, folder))
        for i in range(count):
            deliver(self.server, '%s@localhost' % user, 'message %d' % i)
        self.assertTrue(wait_for(lambda: len(stored(self.server, user, folder)) == before + count))

    def test_idle_reports_delivery_and_expunge_reaches_noop(self):
        self.fill('test', 5)
        watcher = self.login()
        worker = self.login()
        count = len(stored(self.server, 'test'))
        self.assertIn(b'* %d EXISTS' % count, watcher.command('a', 'SELECT INBOX'))
        self.assertIn(b'* %d EXISTS' % count, worker.command('a', 'SELECT INBOX'))

        # Two watchers idle on one mailbox: both hear of new mail within 2 s.
        second = self.login()
        second.command('a', 'EXAMINE INBOX')
        for t in (watcher, second):
            t.send('b IDLE\r\n')
            self.assertEqual(t.line(), b'+ idling')
        started = time.monotonic()
        deliver(self.server, 'test@localhost', 'during idle')
        for t in (watcher, second):
            self.assertEqual(t.line(), b'* %d EXISTS' % (count + 1))
        self.assertLess(time.monotonic() - started, 4)
        for t in (watcher, second):
            t.send('DONE\r\n')
            self.assertEqual(t.line(), b'b OK IDLE terminated')

        # The worker removes messages 2 and 3 (of its own numbering).
        worker.command('c', 'NOOP')
        self.assertEqual(worker.command('d', 'STORE 2:3 +FLAGS.SILENT (\\Deleted)'), [b'd OK STORE completed'])
        lines = worker.command('e', 'EXPUNGE')
        self.assertEqual(lines[:2], [b'* 2 EXPUNGE', b'* 2 EXPUNGE'])
        self.assertEqual(lines[-1], b'e OK EXPUNGE completed')
        # The watcher hears of both, in its numbering, before the new count.
        lines = watcher.command('f', 'NOOP')
        self.assertEqual(lines[:3], [b'* 2 EXPUNGE', b'* 2 EXPUNGE', b'* %d EXISTS' % (count - 1)])
        self.assertEqual(lines[-1], b'f OK NOOP completed')
        # Nothing changed since: the same status, from the cache.
        again = watcher.command('g', 'NOOP')
        self.assertEqual(again[:-1], lines[2:-1])
        self.assertEqual(again[-1], b'g OK NOOP [CACHED] completed')
        # A STORE makes the next NOOP compute afresh.
        watcher.command('h', 'STORE 1 +FLAGS (\\Seen)')
        self.assertEqual(watcher.command('i', 'NOOP')[-1], b'i OK NOOP completed')

    def test_cache_never_crosses_accounts_or_case(self):
        self.fill('test', 2)
        self.fill('alice', 1)
        # Folders "Box" and "box" of test: three messages and one.
        source = stored(self.server, 'test')
        for folder, count in (('Box', 3), ('box', 1)):
            directory = self.server.path('mail', 'test', folder)
            os.makedirs(directory, exist_ok=True)
            for i in range(count):
                shutil.copy(source[0], os.path.join(directory, '%010d' % (i + 1)))
                shutil.copy(source[0] + '.ctl', os.path.join(directory, '%010d.ctl' % (i + 1)))
        test = self.login()
        alice = self.login('alice', 'alice-pw')
        tests = len(stored(self.server, 'test'))
        for round_ in range(2):
            for t, expected in ((test, tests), (alice, 1)):
                t.command('a', 'EXAMINE INBOX')
                self.assertIn(b'* %d EXISTS' % expected, t.command('b', 'NOOP'))
            for folder, count in (('Box', 3), ('box', 1)):
                lines = test.command('c', 'EXAMINE %s' % folder)
                self.assertIn(b'* %d EXISTS' % count, lines)
                lines = test.command('d', 'STATUS %s (MESSAGES)' % folder)
                self.assertIn(b'(MESSAGES %d ' % count, lines[0])
            if round_:
                self.assertTrue(lines[-1].endswith(b'[CACHED] completed'), lines)

    def test_bad_names_and_read_only_selection(self):
        self.fill('test', 1)
        t = self.login()
        for name in ('"../alice/inbox"', '""', '"a//b"', '"#foo"', '"#system/accounts"', '"/etc"'):
            for tag, command in (('a', 'SELECT'), ('b', 'EXAMINE'), ('c', 'STATUS')):
                self.assertEqual(t.command(tag, '%s %s (MESSAGES)' % (command, name) if tag == 'c'
                                           else '%s %s' % (command, name)),
                                 [tag.encode() + b' NO ' + command.encode() + b' invalid mailbox name'])
        self.assertFalse(os.path.exists(self.server.path('mail', 'a')))

        lines = t.command('d', 'EXAMINE INBOX')
        self.assertEqual(lines[-1], b'd OK [READ-ONLY] EXAMINE completed')
        lines = t.command('e', 'STORE 1 +FLAGS (\\Deleted)')
        self.assertEqual(lines[-1], b'e OK STORE completed')
        self.assertNotIn(b'Deleted', lines[0])
        self.assertEqual(t.command('f', 'EXPUNGE'), [b'f NO EXPUNGE read-only directory'])
        self.assertEqual(t.command('g', 'CLOSE'), [b'g OK CLOSE completed'])
        self.assertEqual(t.command('h', 'STORE 1 +FLAGS (\\Deleted)'), [b'h BAD invalid command'])
        self.assertTrue(stored(self.server, 'test'))

    def imaplib_login(self, user=TEST_USER, password=TEST_PASSWORD):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        self.addCleanup(m.shutdown)
        self.assertEqual(m.login(user, password)[0], 'OK')
        return m

    def test_seen_is_per_user_in_shared(self):
        test = self.imaplib_login()
        alice = self.imaplib_login('alice', 'alice-pw')
        self.assertEqual(test.create('#shared/seen')[0], 'OK')
        self.assertEqual(test.append('#shared/seen', None, None, b'Subject: s\r\n\r\nx\r\n')[0], 'OK')
        for m in (test, alice):
            m.select('#shared/seen')

        def seen(m):
            typ, data = m.fetch('1', '(FLAGS)')
            self.assertEqual(typ, 'OK')
            return b'\\Seen' in data[0]

        # Each way of marking read and unread, always by test only.
        for mark, unmark in ((('+FLAGS', '(\\Seen)'), ('-FLAGS', '(\\Seen)')),
                             (('FLAGS', '(\\Seen \\Flagged)'), ('FLAGS', '(\\Flagged)'))):
            with self.subTest(mark=mark, unmark=unmark):
                self.assertEqual(test.store('1', *mark)[0], 'OK')
                self.assertTrue(seen(test))
                self.assertFalse(seen(alice))
                self.assertEqual(test.search(None, 'SEEN')[1], [b'1'])
                self.assertEqual(test.store('1', *unmark)[0], 'OK')
                self.assertFalse(seen(test))
                self.assertEqual(test.search(None, 'UNSEEN')[1], [b'1'])
        # Alice's own mark stays when test clears his again.
        alice.store('1', '+FLAGS', '(\\Seen)')
        test.store('1', '+FLAGS', '(\\Seen)')
        test.store('1', '-FLAGS', '(\\Seen)')
        self.assertTrue(seen(alice))
        self.assertFalse(seen(test))

    def test_folder_made_again_gets_new_uidvalidity(self):
        m = self.imaplib_login()

        def state(name):
            typ, data = m.status(name, '(UIDVALIDITY UIDNEXT)')
            self.assertEqual(typ, 'OK')
            found = re.search(rb'UIDVALIDITY (\d+) UIDNEXT (\d+)', data[0])
            return int(found.group(1)), int(found.group(2))

        seen = []
        for again in ('delete', 'rename', 'delete'):
            self.assertEqual(m.create('Again')[0], 'OK')
            self.assertEqual(m.append('Again', None, None, b'Subject: a\r\n\r\nx\r\n')[0], 'OK')
            validity, following = state('Again')
            self.assertEqual(following, 2)
            # Never one the name had before: UID 1 means another message now.
            self.assertTrue(all(validity > old for old in seen), (validity, seen))
            seen.append(validity)
            if again == 'delete':
                m.select('Again')
                m.store('1', '+FLAGS', '(\\Deleted)')
                m.expunge()
                m.close()
                self.assertEqual(m.delete('Again')[0], 'OK')
            else:
                self.assertEqual(m.rename('Again', 'Elsewhere')[0], 'OK')
                self.assertEqual(state('Elsewhere'), (validity, 2))


if __name__ == '__main__':
    unittest.main()
