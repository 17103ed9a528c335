"""The mail grabber through the real program: remote POP3 and IMAP mailboxes
on Dovecot are emptied into local ones, by SMTP to the program's own
listener and by IMAP APPEND (here into Dovecot, standing in for the local
IMAP service). One pass of the grabber, begun 30 seconds after start-up."""

import glob
import os
import subprocess
import sys
import tempfile
import time
import unittest

from dovecotpeer import Dovecot
from wdharness import LISTENING, SOURCE_DIR, WdServer, wait_for

PASSWORDS = {'alice': 'Alice-secret-1', 'carol': 'Carol-secret-2', 'dave': 'Dave-secret-3',
             'erin': 'Erin-secret-4', 'zed': 'Zed-secret-5'}

FIRST = (b'From: Ann <ann@example.org>\r\nTo: test@localhost\r\nSubject: for test\r\n\r\n'
         b'line one\r\n.\r\n..two dots\r\nlast line\r\n')
SECOND = b'From: bob@example.org\r\nTo: stranger@example.org\r\nSubject: for the recipient\r\n\r\nbody\r\n'
KEPT = b'From: dan@example.org\r\nTo: test@localhost\r\nSubject: kept remote\r\n\r\nstays\r\n'
REFUSED = b'From: eve@example.org\r\nTo: full@localhost\r\nSubject: no room\r\n\r\n' + b'x' * 2000 + b'\r\n'
APPENDED = b'From: cy@example.org\r\nTo: carol@example.org\r\nSubject: by imap\r\n\r\nappended body\r\n'

# The grabber's first pass begins 30 seconds after start-up.
PASS_SECONDS = 120


def stored(server, user, folder='inbox'):
    directory = server.path('mail', user, folder)
    out = []
    for p in sorted(glob.glob(os.path.join(directory, '*'))):
        if os.path.basename(p).isdigit():
            with open(p, 'rb') as f:
                out.append(f.read())
    return out


def same_message(local, remote):
    """The local copy holds the remote message: its header lines (among the
    trace lines the local server adds) and its body, unstuffed (the store
    keeps messages in their dot-stuffed wire form)."""
    lhead, lbody = local.split(b'\r\n\r\n', 1)
    rhead, rbody = remote.split(b'\r\n\r\n', 1)
    lbody = b''.join(l[1:] if l.startswith(b'.') else l for l in lbody.splitlines(True))
    return set(rhead.split(b'\r\n')) <= set(lhead.split(b'\r\n')) and lbody == rbody


def logs(server):
    text = ''
    for p in glob.glob(server.path('logs', '*')):
        with open(p, errors='replace') as f:
            text += f.read()
    return text


class Grabber(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix='wdgrabdovecot')
        self.dovecot = Dovecot(folder, [(u, p, '') for u, p in PASSWORDS.items()])
        self.dovecot.start()
        self.addCleanup(lambda: subprocess.run(['rm', '-rf', folder]))
        self.addCleanup(self.dovecot.stop)
        for user, message in (('alice', FIRST), ('alice', SECOND), ('dave', KEPT), ('erin', REFUSED),
                              ('carol', APPENDED)):
            self.dovecot.append(user, PASSWORDS[user], message)
        self.dovecot.create('carol', PASSWORDS['carol'], 'Local')
        # A POP3 server that cuts its one message short.
        self.cutlog = os.path.join(folder, 'cut.log')
        self.cut = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, 'tests', 'unit', 'script', 'clientpeers.py'),
                                     'pop3cut', '--log', self.cutlog], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.cut.stdout.close)
        self.addCleanup(self.cut.wait)
        self.addCleanup(self.cut.terminate)
        cutport = int(self.cut.stdout.readline())

        # Dovecot stands in for the local IMAP service of the -imap account:
        # this program's own IMAP listener stays off.
        self.server = WdServer(env={'SSL_CERT_FILE': os.path.join(folder, 'ca.pem')},
                               wait_for=[p for p in LISTENING if p != 'imap'])
        self.addCleanup(self.server.cleanup)
        s = self.server
        s.config('wdmail.txt', 'VERBOSE', '3')
        s.config('wdmail.txt', 'NOIMAP', '1')
        s.config('wdmail.txt', 'IMAP_PORT', str(self.dovecot.imap))
        s.config('wdmail.txt', 'SYMBOL ~full/=MBOXLIMIT', '100')
        with open(s.path('data', 'accounts')) as f:
            test = [l for l in f.read().splitlines() if l.startswith('test:')][0]
        with open(s.path('data', 'accounts'), 'a') as f:
            for name in ('other', 'full'):
                f.write(name + test[4:] + '\n')
        pop, imap = self.dovecot.pop3, self.dovecot.imap
        with open(s.path('data', 'replicate.txt'), 'w') as f:
            f.write('# the accounts of this test\n'
                    '  127.0.0.1:%d alice wrong test@localhost\n'
                    '127.0.0.3:1 nobody Nobody-secret-6 test@localhost\n'
                    '127.0.0.3:1 nobody2 Nobody-secret-6 test@localhost\n'
                    '127.0.0.1:%d cutuser Cut-secret-7 test@localhost\n'
                    '127.0.0.1:%d alice %s other@localhost -domain:localhost\n'
                    '127.0.0.1:%d dave %s test@localhost -norm\n'
                    '127.0.0.1:%d erin %s full@localhost\n'
                    '127.0.0.1:%d carol %s test@localhost -imap -lmbox:Local\n'
                    '127.0.0.1:%d zed wrong-password test@localhost\n'
                    % (pop, cutport, pop, PASSWORDS['alice'], pop, PASSWORDS['dave'], pop, PASSWORDS['erin'],
                       imap, PASSWORDS['carol'], pop))
        s.start()

    def test_one_pass(self):
        s = self.server
        done = "couldn't login to '127.0.0.1' as 'zed'"
        self.assertTrue(wait_for(lambda: done in logs(s), PASS_SECONDS), logs(s))
        log = logs(s)

        # Routed by -domain: to the account, else to the line's recipient;
        # the local copy ends with the remote message unchanged.
        [first, kept] = sorted(stored(s, 'test'), key=len, reverse=True)
        self.assertTrue(same_message(first, FIRST), first)
        self.assertTrue(same_message(kept, KEPT), kept)
        [second] = stored(s, 'other')
        self.assertTrue(same_message(second, SECOND), second)
        # Posted remote copies are gone; -norm and refused ones stay.
        self.assertEqual(self.dovecot.messages('alice', PASSWORDS['alice']), [])
        self.assertEqual(self.dovecot.messages('dave', PASSWORDS['dave']), [KEPT])
        self.assertEqual(stored(s, 'full'), [])
        self.assertEqual(self.dovecot.messages('erin', PASSWORDS['erin']), [REFUSED])
        self.assertIn("Could not post for 127.0.0.1/erin", log)
        # By IMAP: from INBOX into the local folder Local.
        self.assertEqual(self.dovecot.messages('carol', PASSWORDS['carol']), [])
        self.assertEqual(self.dovecot.messages('carol', PASSWORDS['carol'], 'Local'), [APPENDED])
        # A message cut short is neither posted nor deleted.
        with open(self.cutlog) as f:
            cut = f.read()
        self.assertIn('C: RETR 1', cut)
        self.assertNotIn('DELE', cut)
        # An unreachable host is tried once per pass.
        self.assertEqual(log.count("couldn't connect to '127.0.0.3:1'"), 1)
        self.assertIn('GRABBER: There are 2 messages waiting for 127.0.0.1/alice', log)
        # The remote side was read over TLS (STLS/STARTTLS offered by Dovecot).
        self.assertIn('C: STLS', log)
        self.assertIn('C: 2 STARTTLS', log)
        for secret in list(PASSWORDS.values()) + ['Nobody-secret-6', 'Cut-secret-7', 'wrong-password']:
            self.assertNotIn(secret, log)
        # Exit ends the grabber's pause at once.
        self.assertLess(s.stop(), 10)


if __name__ == '__main__':
    unittest.main()
