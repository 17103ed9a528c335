"""SMTP through the real program: a message for a local account lands in its mailbox."""

import glob
import os
import smtplib
import time
import unittest

from wdharness import WdServer


def stored_messages(server, user='test', folder='inbox'):
    """Message files of a mailbox (the status files end in .ctl)."""
    directory = server.path('mail', user, folder)
    return sorted(p for p in glob.glob(os.path.join(directory, '*'))
                  if not p.endswith('.ctl') and os.path.basename(p).isdigit())


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class SmtpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.server = WdServer().start()
        self.addCleanup(self.server.cleanup)

    def send(self, recipients, body):
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            refused = s.sendmail('sender@example.org', recipients,
                                 'From: sender@example.org\r\nSubject: test\r\n\r\n' + body + '\r\n')
            self.assertEqual(refused, {})

    def test_message_and_status_file_in_mailbox(self):
        self.send(['test@localhost'], 'first body line')
        self.assertTrue(wait_for(lambda: stored_messages(self.server)))
        [message] = stored_messages(self.server)
        self.assertTrue(os.path.exists(message + '.ctl'), 'status file missing')
        with open(message, 'rb') as f:
            text = f.read()
        self.assertIn(b'first body line', text)
        self.assertIn(b'Subject: test', text)
        self.server.stop()

    def test_alias_and_several_messages(self):
        # postmaster is an alias of test in the bundled aliases file.
        self.send(['postmaster@localhost'], 'to the postmaster')
        self.send(['test@localhost'], 'second')
        self.assertTrue(wait_for(lambda: len(stored_messages(self.server)) == 2))
        for message in stored_messages(self.server):
            self.assertTrue(os.path.exists(message + '.ctl'))
        self.server.stop()

    def test_unknown_local_user_is_refused(self):
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.ehlo()
            s.mail('sender@example.org')
            code, _ = s.rcpt('nobody-here@localhost')
            self.assertGreaterEqual(code, 500)
        self.assertEqual(stored_messages(self.server), [])
        self.server.stop()


if __name__ == '__main__':
    unittest.main()
