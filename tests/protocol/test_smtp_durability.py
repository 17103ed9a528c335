"""SMTP local delivery under load: what got its 250 survives a kill -9, and
two programs sharing one store (SHARED-FS) never hand out one UID twice."""

import glob
import os
import re
import shutil
import smtplib
import tempfile
import threading
import unittest

from mailtesthelp import add_account
from wdharness import WdServer, wait_for

ACCOUNTS = ['dur0', 'dur1', 'dur2', 'dur3']
PADDING = ('x' * 70 + '\r\n') * 40


def message_text(token):
    return ('From: load@example.org\r\nSubject: %s\r\n\r\n%sEND-%s\r\n' % (token, PADDING, token))


def mailbox_files(mailroot, user):
    """(uid, path) of every message file of the user's inbox."""
    directory = os.path.join(mailroot, user, 'inbox')
    return sorted((int(os.path.basename(p)), p) for p in glob.glob(os.path.join(directory, '*'))
                  if os.path.basename(p).isdigit())


def control_numbers(mailroot, user):
    with open(os.path.join(mailroot, user, 'inbox', 'control.ctl')) as f:
        return [int(n) for n in f.read().split()]


def status_header(path):
    """flags, arrival, size, uid of a message's status file."""
    with open(path + '.ctl', 'rb') as f:
        first = f.readline().decode('latin-1')
    return [int(n) for n in first.split(':')[:4]]


class Load:
    """Clients sending to the accounts in turn until stopped; keeps what
    each account was told "250" for."""

    def __init__(self, port, clients, recipients, tag):
        self.port = port
        self.recipients = recipients
        self.tag = tag
        self.accepted = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(n,), daemon=True) for n in range(clients)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def count(self):
        with self.lock:
            return sum(len(v) for v in self.accepted.values())

    def client(self, number):
        sent = 0
        while not self.stop.is_set():
            try:
                with smtplib.SMTP('127.0.0.1', self.port, timeout=20) as s:
                    while not self.stop.is_set():
                        user = self.recipients[(number + sent) % len(self.recipients)]
                        token = '%s-%d-%d' % (self.tag, number, sent)
                        sent += 1
                        s.sendmail('load@example.org', ['%s@localhost' % user], message_text(token))
                        with self.lock:
                            self.accepted.setdefault(user, []).append(token)
            except (OSError, smtplib.SMTPException):
                # The server was killed or refused; only answered messages count.
                if self.stop.wait(0.05):
                    return

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


class SmtpDurability(unittest.TestCase):
    def check_mailbox(self, mailroot, user, tokens):
        """Every accepted token whole in one message with its status file;
        UIDs of file, status and control.ctl agree. Answers the highest UID."""
        files = mailbox_files(mailroot, user)
        found = {}
        for uid, path in files:
            self.assertTrue(os.path.exists(path + '.ctl'), path)
            flags, arrival, size, statusuid = status_header(path)
            self.assertEqual(statusuid, uid, path)
            with open(path, 'rb') as f:
                data = f.read()
            self.assertEqual(size, len(data), path)
            m = re.search(rb'Subject: (\S+)', data)
            self.assertIsNotNone(m, path)
            token = m.group(1).decode()
            self.assertIn(('END-%s' % token).encode(), data, path)
            self.assertIn(PADDING.encode(), data, path)
            found[token] = uid
        missing = [t for t in tokens if t not in found]
        self.assertEqual(missing, [], 'acknowledged but not in %s' % user)
        highest = files[-1][0] if files else 0
        numbers = control_numbers(mailroot, user)
        self.assertGreater(numbers[1], highest, 'next UID of %s not past its messages' % user)
        self.assertEqual(numbers[3], sum(os.path.getsize(p) for _, p in files), 'usage of %s' % user)
        return highest

    def test_acknowledged_messages_survive_kill_and_uids_go_on(self):
        server = WdServer()
        self.addCleanup(server.cleanup)
        for user in ACCOUNTS:
            add_account(server, user, 'secret-' + user)
        server.start()
        load = Load(server.ports['smtp'], 16, ACCOUNTS, 'k').start()
        self.addCleanup(load.finish)
        self.assertTrue(wait_for(lambda: load.count() >= 120, 120), 'the load did not get going')
        server.kill()
        load.finish()
        accepted = {u: list(t) for u, t in load.accepted.items()}

        # The start repairs what the kill cut short before listening.
        server.start()
        mailroot = server.path('mail')
        highest = {u: self.check_mailbox(mailroot, u, accepted.get(u, [])) for u in ACCOUNTS}
        # New messages get UIDs past every one handed out before the kill.
        for user in ACCOUNTS:
            with smtplib.SMTP('127.0.0.1', server.ports['smtp'], timeout=30) as s:
                s.sendmail('load@example.org', ['%s@localhost' % user], message_text('after-' + user))
            files = mailbox_files(mailroot, user)
            newest = [uid for uid, p in files if uid > highest[user]]
            self.assertEqual(len(newest), 1, user)
            self.check_mailbox(mailroot, user, accepted.get(user, []) + ['after-' + user])
        server.stop()

    def test_two_programs_share_one_mailbox_with_shared_fs(self):
        shared = tempfile.mkdtemp(prefix='wdshared-')
        self.addCleanup(shutil.rmtree, shared, True)
        servers = []
        for n in range(2):
            server = WdServer()
            self.addCleanup(server.cleanup)
            add_account(server, 'dur0', 'secret')
            server.config('wdmail.txt', 'MAILBOX', shared)
            server.config('wdmail.txt', 'SHARED-FS', '1')
            servers.append(server.start())
        loads = [Load(s.ports['smtp'], 6, ['dur0'], 's%d' % n).start() for n, s in enumerate(servers)]
        for load in loads:
            self.addCleanup(load.finish)
        self.assertTrue(wait_for(lambda: all(l.count() >= 60 for l in loads), 120), 'the load did not get going')
        for load in loads:
            load.finish()
        tokens = [t for l in loads for t in l.accepted.get('dur0', [])]
        self.check_mailbox(shared, 'dur0', tokens)
        # One message per acknowledgement: nothing doubled, nothing lost.
        self.assertEqual(len(mailbox_files(shared, 'dur0')), len(tokens))
        for server in servers:
            server.stop()


if __name__ == '__main__':
    unittest.main()
