"""Every file the store locks is locked with one kind of lock: flock(2) or
fcntl(2) record locks, never both. On NFS with local_lock=none the kernel
turns flock into a whole-file record lock, and the two kinds then conflict
with each other even within one process. Traced (strace -y) across a
session that delivers, flags, clears \\Recent, copies, subscribes,
expunges, retrieves by POP3 and saves the accounts file."""

import imaplib
import re
import unittest

from imaptalk import ImapTalk
from mailtesthelp import RawPop, add_account, send_mail
from syscalltrace import SyscallTrace
from wdharness import WdServer, set_account_password

USER = 'lk'
PASSWORD = 'Lock-kinds-1'
ROOT_PASSWORD = 'Root-kinds-1'
MESSAGE = b'From: a@example.org\r\nSubject: lock\r\n\r\nbody\r\n'


class StoreLockKinds(unittest.TestCase):
    def test_one_kind_per_file(self):
        server = WdServer()
        self.addCleanup(server.close)
        add_account(server, USER, PASSWORD)
        set_account_password(server.path('data', 'accounts'), 'root', ROOT_PASSWORD)
        server.start()
        with SyscallTrace(server.proc.pid, ['flock', 'fcntl'], ['-y']) as trace:
            for _ in range(3):
                send_mail(server, USER + '@localhost', MESSAGE)
            m = imaplib.IMAP4('127.0.0.1', server.ports['imap'], timeout=30)
            m.login(USER, PASSWORD)
            m.select('INBOX')
            m.store('1', '+FLAGS', '(\\Flagged)')
            m.fetch('2', '(BODY[])')
            m.append('INBOX', '(\\Seen)', None, MESSAGE)
            m.create('keep')
            m.copy('1:2', 'keep')
            m.subscribe('keep')
            m.status('keep', '(MESSAGES UIDNEXT)')
            m.store('3', '+FLAGS', '(\\Deleted)')
            m.expunge()
            m.logout()
            pop = RawPop(server.ports['pop3']).login(USER, PASSWORD)
            self.assertTrue(pop.cmd('DELE 1').startswith('+OK'))
            pop.quit()
            root = ImapTalk(server.ports['imap'])
            self.assertEqual(root.command('a', 'LOGIN root ' + ROOT_PASSWORD)[-1][:4], b'a OK')
            self.assertEqual(root.command('b', 'XWD-ACCT newbie New-pw-1'), [b'b OK XWD-ACCT completed'])
            root.sock.close()
        kinds = trace.lock_kinds()
        self.assertEqual({p: k for p, k in kinds.items() if len(k) > 1}, {})
        # What the session locked: a message's status file, a control file,
        # the subscriptions and the accounts file's side lock.
        for wanted in (r'/inbox/\d{10}\.ctl$', r'/inbox/control\.ctl$', r'/subscribed\.ctl$',
                       r'/data/accounts\.lock$'):
            self.assertTrue(any(re.search(wanted, p) for p in kinds), (wanted, sorted(kinds)))


if __name__ == '__main__':
    unittest.main()
