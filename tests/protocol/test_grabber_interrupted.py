"""A grabber pass killed midway (kill -9 right after a message was posted)
posts again at most the batch whose remote deletions were not committed yet;
nothing remote is lost. Remote POP3 on Dovecot; each pass begins 30 seconds
after start-up."""

import collections
import glob
import imaplib
import os
import re
import subprocess
import tempfile
import unittest

from dovecotpeer import SERVER_ADDRESS, Dovecot
from wdharness import WdServer, wait_for

REMOTE, PASSWORD = 'remote', 'Remote-secret-1'
MESSAGES = 40
BATCH = 5
KILLED_AFTER = 13
# A pass of 40 messages takes seconds; the deadline is for a loaded machine.
PASS_SECONDS = 600


def text(n):
    return ('From: far@example.org\r\nTo: test@localhost\r\nSubject: grab-%02d\r\n\r\nbody %d\r\n'
            % (n, n)).encode()


def local_subjects(server):
    out = collections.Counter()
    for p in glob.glob(server.path('mail', 'test', 'inbox', '*')):
        if os.path.basename(p).isdigit():
            try:
                with open(p, 'rb') as f:
                    m = re.search(rb'Subject: (grab-\d+)', f.read())
            except FileNotFoundError:
                continue  # gone since the listing; the next poll sees the folder again
            if m:
                out[m.group(1).decode()] += 1
    return out


def remote_count(dovecot):
    """How many messages the remote mailbox holds, in one STATUS (the
    grabber's POP3 session may expunge between a SEARCH and a FETCH); None
    while the remote cannot answer."""
    try:
        m = imaplib.IMAP4(SERVER_ADDRESS, dovecot.imap)
        try:
            m.login(REMOTE, PASSWORD)
            typ, data = m.status('INBOX', '(MESSAGES)')
        finally:
            m.logout()
    except (OSError, imaplib.IMAP4.error):
        return None
    found = re.search(rb'MESSAGES (\d+)', data[0]) if typ == 'OK' and data and data[0] else None
    return int(found.group(1)) if found else None


class GrabberInterrupted(unittest.TestCase):
    def test_killed_pass_posts_again_at_most_one_batch(self):
        folder = tempfile.mkdtemp(prefix='wdgrabkill')
        self.addCleanup(lambda: subprocess.run(['rm', '-rf', folder]))
        dovecot = Dovecot(folder, [(REMOTE, PASSWORD, '')])
        dovecot.start()
        self.addCleanup(dovecot.stop)
        for n in range(MESSAGES):
            dovecot.append(REMOTE, PASSWORD, text(n))

        s = WdServer(env={'SSL_CERT_FILE': os.path.join(folder, 'ca.pem'),
                          'WD_CRASHPOINT': 'grab-posted:%d' % KILLED_AFTER})
        self.addCleanup(s.cleanup)
        s.config('wdmail.txt', 'POPBATCH', str(BATCH))
        with open(s.path('data', 'replicate.txt'), 'w') as f:
            f.write('127.0.0.1:%d %s %s test@localhost\n' % (dovecot.pop3, REMOTE, PASSWORD))
        s.start()
        try:
            status = s.proc.wait(timeout=PASS_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail('the grabber never reached its crash point')
        self.assertLess(status, 0, s.read_output())
        s.kill()

        s.env.pop('WD_CRASHPOINT')
        s.start()
        all_there = lambda: len(local_subjects(s)) == MESSAGES and remote_count(dovecot) == 0
        self.assertTrue(wait_for(all_there, PASS_SECONDS), local_subjects(s))
        s.stop()
        posted = local_subjects(s)
        twice = sum(c - 1 for c in posted.values())
        self.assertEqual(max(posted.values()), 2 if twice else 1)
        # Only the batch in flight at the kill came again.
        self.assertLessEqual(twice, BATCH, posted)


if __name__ == '__main__':
    unittest.main()
