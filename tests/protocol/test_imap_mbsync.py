"""A real IMAP client syncing both ways: mbsync (isync) against the program's
INBOX and a Maildir, with flags changed on each side, a message added
locally and one deleted on the server. After each run both sides hold the
same messages (Maildir keeps them with LF line ends, mbsync may add its
X-TUID line), none lost or doubled;
a run with nothing changed changes nothing."""

import email.generator
import email.message
import email.policy
import imaplib
import io
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from wdharness import WdServer, TEST_USER, TEST_PASSWORD, wait_for

MESSAGES = 300
MBSYNC = shutil.which('mbsync')


def fixture(i):
    """A MIME message: text with dot lines, and for every third one a
    base64 attachment and a nested message."""
    m = email.message.EmailMessage()
    m['From'] = 'Sender %d <sender%d@example.org>' % (i, i)
    m['To'] = 'test@localhost'
    m['Subject'] = 'Sync fixture %d' % i
    m['Message-ID'] = '<sync-%d@example.org>' % i
    m['Date'] = 'Mon, 1 Jan 2024 00:%02d:%02d +0000' % (i // 60 % 60, i % 60)
    m.set_content('Line one of %d\n.\n..two dots\n.leading dot\n%s\nend\n' % (i, 'x' * (i % 97)))
    if i % 3 == 0:
        m.add_attachment(bytes(range(256)) * (1 + i % 5), maintype='application',
                         subtype='octet-stream', filename='data%d.bin' % i)
        inner = email.message.EmailMessage()
        inner['Subject'] = 'inner %d' % i
        inner.set_content('.\ninner text\n')
        m.add_attachment(inner)
    out = io.BytesIO()
    email.generator.BytesGenerator(out, policy=email.policy.SMTP).flatten(m)
    return out.getvalue()


def without_tuid(text):
    """The text without the header line mbsync adds to track the messages
    it stores."""
    return re.sub(rb'(?im)^X-TUID: [^\n]*\n', b'', text, count=1)


def message_id(text):
    found = re.search(rb'(?im)^Message-ID:\s*(<[^>\r\n]+>)', text)
    return found.group(1) if found else None


@unittest.skipUnless(MBSYNC, 'mbsync (isync) is not installed')
class ImapMbsync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = WdServer()
        cls.server.start()
        cls.work = tempfile.mkdtemp(prefix='wdmbsync-')

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            shutil.rmtree(cls.work, ignore_errors=True)

    def imap(self):
        m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'])
        self.addCleanup(m.shutdown)
        self.assertEqual(m.login(TEST_USER, TEST_PASSWORD)[0], 'OK')
        self.assertEqual(m.select('INBOX')[0], 'OK')
        return m

    def server_side(self):
        """Message-ID -> (text with LF line ends, flags) of the INBOX."""
        m = self.imap()
        typ, data = m.uid('FETCH', '1:*', '(FLAGS BODY.PEEK[])')
        self.assertEqual(typ, 'OK')
        found = {}
        for item in data:
            if not isinstance(item, tuple):
                continue
            flags = set(re.search(rb'FLAGS \(([^)]*)\)', item[0]).group(1).split())
            text = item[1]
            key = message_id(text)
            self.assertNotIn(key, found, 'doubled on the server')
            found[key] = (without_tuid(text.replace(b'\r\n', b'\n')), flags & {b'\\Seen', b'\\Flagged'})
        return found

    def local_side(self):
        """Message-ID -> (text, flags) of the Maildir, and its file names."""
        found, names = {}, []
        for sub in ('new', 'cur'):
            directory = os.path.join(self.maildir, sub)
            for name in sorted(os.listdir(directory)):
                with open(os.path.join(directory, name), 'rb') as f:
                    text = f.read()
                letters = name.split(':2,', 1)[1] if ':2,' in name else ''
                flags = {b'\\Seen'} if 'S' in letters else set()
                if 'F' in letters:
                    flags.add(b'\\Flagged')
                key = message_id(text)
                self.assertNotIn(key, found, 'doubled in the Maildir')
                found[key] = (without_tuid(text), flags)
                names.append(os.path.join(sub, name))
        return found, names

    def sync(self):
        result = subprocess.run([MBSYNC, '-c', self.rc, '-a'], capture_output=True, timeout=120,
                                cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def same_on_both_sides(self):
        remote = self.server_side()
        local, names = self.local_side()
        self.assertEqual(sorted(remote), sorted(local))
        for key in remote:
            self.assertEqual(remote[key][0], local[key][0], key)
            self.assertEqual(remote[key][1], local[key][1], key)
        return remote, names

    def local_file(self, key):
        for sub in ('new', 'cur'):
            for name in os.listdir(os.path.join(self.maildir, sub)):
                with open(os.path.join(self.maildir, sub, name), 'rb') as f:
                    if message_id(f.read()) == key:
                        return os.path.join(self.maildir, sub, name)
        self.fail('%s not in the Maildir' % key)

    def test_sync_both_ways(self):
        inbox = self.server.path('mail', 'test', 'inbox')
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            for i in range(MESSAGES):
                s.sendmail('sender@example.org', ['test@localhost'], fixture(i))
        self.assertTrue(wait_for(lambda: sum(n.isdigit() for n in os.listdir(inbox)) == MESSAGES, 60))

        self.maildir = os.path.join(self.work, 'mail', 'INBOX')
        os.makedirs(os.path.dirname(self.maildir), exist_ok=True)
        self.rc = os.path.join(self.work, 'mbsyncrc')
        with open(self.rc, 'w') as f:
            f.write('IMAPAccount wd\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\n'
                    'SSLType None\nAuthMechs LOGIN\nTimeout 30\n\n'
                    'IMAPStore remote\nAccount wd\n\n'
                    'MaildirStore local\nPath %s/mail/\nInbox %s\n\n'
                    'Channel inbox\nFar :remote:\nNear :local:\nPatterns INBOX\n'
                    'Create Both\nExpunge Both\nSync All\nSyncState *\n'
                    % (self.server.ports['imap'], TEST_USER, TEST_PASSWORD, self.work, self.maildir))

        # First run: every message comes down whole, dot lines included.
        self.sync()
        remote, _ = self.same_on_both_sides()
        self.assertEqual(len(remote), MESSAGES)
        # What the SMTP client sent, after the header lines the server added.
        self.assertTrue(remote[b'<sync-7@example.org>'][0].endswith(b'\n' + fixture(7).replace(b'\r\n', b'\n')))

        # Changes on both sides.
        m = self.imap()
        m.store('1', '+FLAGS', '(\\Flagged)')
        m.store('2', '+FLAGS', '(\\Seen)')
        m.store('3', '+FLAGS', '(\\Deleted)')
        typ, data = m.fetch('3', '(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])')
        gone = message_id(data[0][1])
        self.assertEqual(m.expunge()[0], 'OK')
        typ, data = m.fetch('1:2', '(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])')
        flagged, read = [message_id(item[1]) for item in data if isinstance(item, tuple)]
        for key, letter in ((b'<sync-10@example.org>', 'S'), (b'<sync-11@example.org>', 'F')):
            path = self.local_file(key)
            head, _, letters = os.path.basename(path).partition(':2,')
            os.rename(path, os.path.join(self.maildir, 'cur', head + ':2,' + ''.join(sorted(letters + letter))))
        added = fixture(MESSAGES).replace(b'\r\n', b'\n')
        with open(os.path.join(self.maildir, 'new', '1700000000.local1.wdtest'), 'wb') as f:
            f.write(added)

        self.sync()
        remote, names = self.same_on_both_sides()
        self.assertEqual(len(remote), MESSAGES)
        self.assertNotIn(gone, remote)
        self.assertEqual(remote[message_id(added)][0], added)
        for key, flag in ((flagged, b'\\Flagged'), (read, b'\\Seen'),
                          (b'<sync-10@example.org>', b'\\Seen'), (b'<sync-11@example.org>', b'\\Flagged')):
            self.assertIn(flag, remote[key][1], key)

        # Nothing changed since: a further run changes nothing on either side.
        stored = sorted(n for n in os.listdir(inbox) if n.isdigit())
        self.sync()
        again, names_again = self.same_on_both_sides()
        self.assertEqual(again, remote)
        self.assertEqual(names_again, names)
        self.assertEqual(sorted(n for n in os.listdir(inbox) if n.isdigit()), stored)


if __name__ == '__main__':
    unittest.main()
