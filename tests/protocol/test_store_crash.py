"""The mailbox store after a kill -9 at the worst moment (WD_CRASHPOINT stops
the program at the exact step): a copy cut short never shows up, a removal
cut in half finishes instead of bringing the message back, and an APPEND
cut short leaves no temporary file behind."""

import glob
import imaplib
import os
import poplib
import signal
import socket
import unittest

from mailtesthelp import add_account
from wdharness import WdServer, wait_for

USER, PASSWORD = 'crash', 'Crash-secret-1'


def message(token, lines=3):
    body = ''.join('%s line %06d %s\r\n' % (token, n, 'y' * 60) for n in range(lines))
    return ('From: a@example.org\r\nSubject: %s\r\n\r\n%s' % (token, body)).encode()


def folder_files(server, folder):
    directory = server.path('mail', USER, folder)
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(directory, '*')))


def imap_login(server):
    m = imaplib.IMAP4('127.0.0.1', server.ports['imap'])
    m.login(USER, PASSWORD)
    return m


def subjects_and_flags(server, folder):
    """{subject: set of flags} of a folder, read through IMAP."""
    m = imap_login(server)
    typ, data = m.select(folder)
    out = {}
    if int(data[0]) > 0:
        typ, data = m.fetch('1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
        for item in data:
            if isinstance(item, tuple):
                flags = set(imaplib.ParseFlags(item[0]))
                subject = item[1].decode().split(':', 1)[1].strip()
                out[subject] = {f.decode() for f in flags} - {'\\Recent', '\\Unseen'}
    m.logout()
    return out


class StoreCrash(unittest.TestCase):
    def setUp(self):
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        add_account(self.server, USER, PASSWORD)
        os.makedirs(self.server.path('mail', USER, 'inbox'))
        self.server.start()

    def restart(self, crashpoint=None):
        """Stops the program (or waits for its self-kill) and starts it again,
        armed at `crashpoint` or not at all."""
        s = self.server
        if s.running():
            s.stop()
        s.env.pop('WD_CRASHPOINT', None)
        if crashpoint:
            s.env['WD_CRASHPOINT'] = crashpoint
        s.start()

    def wait_killed(self):
        s = self.server
        try:
            status = s.proc.wait(timeout=30)
        except Exception:
            self.fail('the program did not stop at its crash point')
        self.assertEqual(status, -signal.SIGKILL, s.read_output())
        s.kill()

    def append(self, folder, text, flags=None):
        m = imap_login(self.server)
        typ, _ = m.append(folder, flags, None, text)
        m.logout()
        self.assertEqual(typ, 'OK')

    def test_copy_killed_midway_leaves_nothing_in_the_target(self):
        big = message('big', 8000)  # several blocks of the copy
        self.append('INBOX', big, '(\\Flagged)')
        m = imap_login(self.server)
        m.create('Target')
        m.logout()
        self.restart('copy-block:3')
        m = imap_login(self.server)
        m.select('INBOX')
        with self.assertRaises((imaplib.IMAP4.abort, OSError)):
            m.copy('1', 'Target')
        m.shutdown()
        self.wait_killed()
        self.restart()
        # Nothing published, nothing left over; the source whole with its flag.
        self.assertEqual(subjects_and_flags(self.server, 'Target'), {})
        self.assertEqual([f for f in folder_files(self.server, 'target') if f != 'control.ctl'], [])
        self.assertEqual(subjects_and_flags(self.server, 'INBOX'), {'big': {'\\Flagged'}})
        # A copy made now is whole.
        m = imap_login(self.server)
        m.select('INBOX')
        self.assertEqual(m.copy('1', 'Target')[0], 'OK')
        m.select('Target')
        typ, data = m.fetch('1', '(BODY.PEEK[])')
        self.assertEqual(data[0][1], big)
        m.logout()

    def test_removal_killed_between_its_steps_finishes_at_the_start(self):
        def by_pop3():
            p = poplib.POP3('127.0.0.1', self.server.ports['pop3'], timeout=15)
            p.user(USER)
            p.pass_(PASSWORD)
            p.dele(2)
            with self.assertRaises((poplib.error_proto, OSError, EOFError)):
                p.quit()
            p.close()

        def by_imap():
            m = imap_login(self.server)
            m.select('INBOX')
            m.store('2', '+FLAGS', '(\\Deleted)')
            with self.assertRaises((imaplib.IMAP4.abort, OSError)):
                m.expunge()
            m.shutdown()

        for name, remove in (('pop3', by_pop3), ('imap', by_imap)):
            with self.subTest(name):
                self.restart()
                m = imap_login(self.server)
                m.select('INBOX')
                typ, data = m.search(None, 'ALL')
                if data[0]:
                    m.store(b','.join(data[0].split()).decode(), '+FLAGS', '(\\Deleted)')
                m.expunge()
                m.logout()
                self.append('INBOX', message(name + '-keep'), '(\\Seen)')
                self.append('INBOX', message(name + '-gone'), '(\\Seen)')
                self.append('INBOX', message(name + '-last'), '(\\Answered)')
                self.restart('remove-between')
                remove()
                self.wait_killed()
                self.restart()
                self.assertEqual(subjects_and_flags(self.server, 'INBOX'),
                                 {name + '-keep': {'\\Seen'}, name + '-last': {'\\Answered'}})
                # The status file the kill left behind went too.
                files = folder_files(self.server, 'inbox')
                self.assertEqual(len([f for f in files if f.endswith('.ctl') and f[0].isdigit()]), 2, files)

    def test_append_cut_short_leaves_no_temporary_file(self):
        self.append('INBOX', message('acknowledged'), '(\\Seen)')
        s = socket.create_connection(('127.0.0.1', self.server.ports['imap']), timeout=15)
        self.addCleanup(s.close)
        reader = s.makefile('rb')
        reader.readline()
        s.sendall(b'a LOGIN %s %s\r\n' % (USER.encode(), PASSWORD.encode()))
        self.assertTrue(reader.readline().startswith(b'a OK'))
        s.sendall(b'b APPEND INBOX {200000}\r\n')
        self.assertTrue(reader.readline().startswith(b'+'))
        s.sendall(b'x' * 100000)
        temporary = lambda: [f for f in folder_files(self.server, 'inbox') if f.startswith('WD')]
        self.assertTrue(wait_for(lambda: temporary(), 15), folder_files(self.server, 'inbox'))
        self.server.kill()
        self.server.start()
        self.assertEqual(temporary(), [])
        self.assertEqual(subjects_and_flags(self.server, 'INBOX'), {'acknowledged': {'\\Seen'}})


if __name__ == '__main__':
    unittest.main()
