"""Two programs on one store with SHARED-FS, as two nodes behind a load
balancer: SMTP delivery, IMAP APPEND/STORE/EXPUNGE and POP3 RETR/DELE on
both, on the same mailboxes, and one of them killed with kill -9 midway and
started again while the other goes on. Nothing acknowledged is lost or
doubled, UIDs stay unique and increasing, and the flags both programs'
sessions set are kept."""

import collections
import imaplib
import os
import poplib
import random
import re
import shutil
import tempfile
import threading
import unittest

from mailtesthelp import add_account
from test_smtp_durability import Load, message_text, mailbox_files, control_numbers, status_header
from wdharness import WdServer, wait_for

USERS = ['sh0', 'sh1']
PASSWORD = 'Shared-secret-1'
# The flag each program's IMAP sessions set, so both must survive.
FLAGS = [('\\Flagged', 0x40), ('\\Answered', 0x8)]


class Book:
    """What the servers acknowledged, kept by the clients."""

    def __init__(self):
        self.lock = threading.Lock()
        self.appended = {}                 # token -> (user, uid)
        self.removing = set()              # tokens whose removal was asked for
        self.flags = collections.defaultdict(int)
        self.uidruns = []                  # per IMAP session: UIDs in the order given
        self.operations = 0

    def count(self):
        with self.lock:
            return self.operations


def token_of(data):
    for item in data:
        if isinstance(item, tuple):
            m = re.search(rb'Subject: (\S+)', item[1])
            if m:
                return m.group(1).decode()
    return None


class Mixed:
    """IMAP and POP3 clients on one program until stopped."""

    def __init__(self, server, number, book):
        self.server, self.number, self.book = server, number, book
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.imap, daemon=True),
                        threading.Thread(target=self.pop3, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)

    def pick(self, m):
        typ, data = m.uid('SEARCH', None, 'ALL')
        uids = data[0].split() if typ == 'OK' and data[0] else []
        if not uids:
            return None, None
        uid = random.choice(uids).decode()
        typ, data = m.uid('FETCH', uid, '(BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
        return uid, token_of(data) if typ == 'OK' else None

    def imap(self):
        flag, bit = FLAGS[self.number]
        sent = 0
        while not self.stop.is_set():
            user = USERS[sent % len(USERS)]
            run = []
            with self.book.lock:
                self.book.uidruns.append(run)
            m = None
            try:
                m = imaplib.IMAP4('127.0.0.1', self.server.ports['imap'], timeout=20)
                m.login(user, PASSWORD)
                m.select('INBOX')
                for _ in range(8):
                    if self.stop.is_set():
                        break
                    token = 'i%d-%d' % (self.number, sent)
                    sent += 1
                    typ, data = m.append('INBOX', None, None, message_text(token).encode())
                    found = re.search(rb'APPENDUID \d+ (\d+)', data[0] or b'') if typ == 'OK' else None
                    if found:
                        with self.book.lock:
                            self.book.appended[token] = (user, int(found.group(1)))
                            run.append(int(found.group(1)))
                            self.book.operations += 1
                    uid, picked = self.pick(m)
                    if picked and m.uid('STORE', uid, '+FLAGS', '(%s)' % flag)[0] == 'OK':
                        with self.book.lock:
                            self.book.flags[picked] |= bit
                    if sent % 4 == 0:
                        uid, picked = self.pick(m)
                        if picked:
                            with self.book.lock:
                                self.book.removing.add(picked)
                            m.uid('STORE', uid, '+FLAGS', '(\\Deleted)')
                            m.expunge()
                m.logout()
            except (OSError, imaplib.IMAP4.error, EOFError):
                # A killed or refusing server: only what was answered counts.
                if m:
                    m.shutdown()
                self.stop.wait(0.1)

    def pop3(self):
        turn = 0
        while not self.stop.is_set():
            user = USERS[turn % len(USERS)]
            turn += 1
            try:
                p = poplib.POP3('127.0.0.1', self.server.ports['pop3'], timeout=20)
                try:
                    p.user(user)
                    p.pass_(PASSWORD)
                    count = p.stat()[0]
                    if count:
                        n = random.randint(1, count)
                        lines = p.retr(n)[1]
                        token = token_of([(b'', b'\r\n'.join(lines))])
                        if token:
                            with self.book.lock:
                                self.book.removing.add(token)
                            p.dele(n)
                    p.quit()
                finally:
                    p.close()
            except (OSError, poplib.error_proto, EOFError):
                pass
            self.stop.wait(0.05)


class SharedStore(unittest.TestCase):
    def check_user(self, shared, user, book, smtp_tokens):
        """Answers (messages, lost, doubled) of the user's inbox after checking
        every file, status header and UID."""
        expected = set(smtp_tokens) | {t for t, (u, _) in book.appended.items() if u == user}
        files = mailbox_files(shared, user)
        seen = collections.Counter()
        by_token = {}
        for uid, path in files:
            if not os.path.exists(path + '.ctl'):
                # A delivery the kill cut before its status file: never
                # answered, it waits (invisible) for the next repair, which
                # leaves files this young alone under SHARED-FS.
                with open(path, 'rb') as f:
                    token = re.search(rb'Subject: (\S+)', f.read()).group(1).decode()
                self.assertNotIn(token, expected, path)
                self.cut += 1
                continue
            flags, arrival, size, statusuid = status_header(path)
            self.assertEqual(statusuid, uid, path)
            with open(path, 'rb') as f:
                data = f.read()
            self.assertEqual(size, len(data), path)
            token = re.search(rb'Subject: (\S+)', data).group(1).decode()
            self.assertIn(('END-%s' % token).encode(), data, path)
            seen[token] += 1
            by_token[token] = (uid, flags)
        numbers = control_numbers(shared, user)
        if files:
            self.assertGreater(numbers[1], files[-1][0], user)
        lost = sorted(t for t in expected - book.removing if t not in seen)
        doubled = sorted(t for t, c in seen.items() if c > 1)
        # A message lies under the UID its APPEND was answered with.
        for token, (u, uid) in book.appended.items():
            if u == user and token in by_token:
                self.assertEqual(by_token[token][0], uid, token)
        # Flags set through either program are all there.
        for token, bits in book.flags.items():
            if token in by_token and token not in book.removing:
                self.assertEqual(by_token[token][1] & bits, bits, token)
        return len(seen), lost, doubled

    def test_two_programs_mixed_load_one_killed(self):
        self.cut = 0
        shared = tempfile.mkdtemp(prefix='wdshared-')
        self.addCleanup(shutil.rmtree, shared, True)
        for user in USERS:
            os.makedirs(os.path.join(shared, user, 'inbox'))
        servers = []
        for n in range(2):
            server = WdServer()
            self.addCleanup(server.cleanup)
            for user in USERS:
                add_account(server, user, PASSWORD)
            server.config('wdmail.txt', 'MAILBOX', shared)
            server.config('wdmail.txt', 'SHARED-FS', '1')
            servers.append(server.start())
        book = Book()
        loads, mixed = [], []
        for n, s in enumerate(servers):
            loads.append(Load(s.ports['smtp'], 3, USERS, 's%d' % n).start())
            mixed.append(Mixed(s, n, book).start())
            self.addCleanup(loads[-1].finish)
            self.addCleanup(mixed[-1].finish)
        busy = lambda goal: book.count() + sum(l.count() for l in loads) >= goal
        self.assertTrue(wait_for(lambda: busy(150), 120), 'the load did not get going')

        # One node dies; the other goes on alone, then the first comes back
        # and repairs the shared store while the other is busy.
        servers[1].kill()
        self.assertTrue(wait_for(lambda: busy(250), 120), 'the other program stalled')
        servers[1].start()
        self.assertTrue(wait_for(lambda: busy(350), 120), 'the load did not go on after the restart')
        for worker in loads + mixed:
            worker.finish()
        for server in servers:
            server.stop()

        # UIDs: unique over both programs, increasing within each session.
        given = [(u, uid) for u, uid in book.appended.values()]
        self.assertEqual(len(given), len(set(given)))
        for run in book.uidruns:
            self.assertEqual(run, sorted(run))
        totals = collections.Counter()
        for user in USERS:
            smtp_tokens = [t for l in loads for t in l.accepted.get(user, [])]
            count, lost, doubled = self.check_user(shared, user, book, smtp_tokens)
            self.assertEqual(lost, [], 'acknowledged but lost in %s' % user)
            self.assertEqual(doubled, [], 'doubled in %s' % user)
            totals['stored'] += count
        totals['acknowledged'] = len(book.appended) + sum(l.count() for l in loads)
        totals['removed'] = len(book.removing)
        totals['flagged'] = len(book.flags)
        totals['both'] = sum(1 for bits in book.flags.values() if bits == 0x48)
        print('\nshared store: %(acknowledged)d acknowledged, %(removed)d removal asked, %(stored)d stored, '
              '%(flagged)d flagged (%(both)d by both), %(cut)d cut unanswered, 1 kill, 0 lost, 0 doubled'
              % dict(totals, cut=self.cut))


if __name__ == '__main__':
    unittest.main()
