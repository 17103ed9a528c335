"""SMTP through the real program: a message for a local account lands in its mailbox."""

import glob
import os
import smtplib
import time
import unittest

from smtpsink import SmtpSink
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


class QueueAndSmartHost(unittest.TestCase):
    def setUp(self):
        self.sink = SmtpSink()
        self.addCleanup(self.sink.close)
        self.server = WdServer()
        self.addCleanup(self.server.cleanup)
        self.server.config('wdmail.txt', 'SMART_HOST', '127.0.0.1')
        self.server.config('wdmail.txt', 'SMART_PORT', str(self.sink.port))

    def test_queue_ticker_delivers_remote_mail_through_the_smart_host(self):
        self.server.start()
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            self.assertEqual(s.sendmail('test@localhost', ['someone@remote.example'],
                                        'Subject: away\r\n\r\nfor the queue\r\n'), {})
        # The first pass of the queues begins some 16 seconds after start-up.
        self.assertTrue(wait_for(lambda: self.sink.messages, 60))
        sender, recipients, data = self.sink.messages[0]
        self.assertIn('someone@remote.example', recipients[0])
        self.assertIn(b'for the queue', data)
        self.server.stop()

    def test_etrn_for_the_default_and_local_domains(self):
        self.server.config('wdmail.txt', 'NOTIFY', '600')
        self.server.config('wdmail.txt', 'DOMAIN', 'hosted.example, 10.1.2.3')
        self.server.start()
        etrn = lambda: [c for c in self.sink.commands if c.upper().startswith('ETRN')]
        self.assertTrue(wait_for(lambda: len(etrn()) >= 3, 10))
        time.sleep(1.5)
        # One cycle: the default domain first, then every local domain that
        # does not end in a digit; the next cycle only after NOTIFY seconds.
        self.assertEqual(etrn()[0], 'ETRN localhost')
        self.assertEqual(sorted(etrn()[1:]), ['ETRN hosted.example', 'ETRN localhost'])
        self.assertNotIn('QUIT', self.sink.commands)
        self.server.stop()

    def test_no_etrn_without_notify(self):
        self.server.start()
        time.sleep(2)
        self.assertEqual([c for c in self.sink.commands if c.upper().startswith('ETRN')], [])
        self.server.stop()


if __name__ == '__main__':
    unittest.main()
