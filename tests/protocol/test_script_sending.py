"""Sending actions of a mail filter through the program's own SMTP and NNTP
listeners, and LDAP look-ups against a throw-away slapd (plain, LDAPS,
StartTLS): forward(, post(, reply(, send( reach local mailboxes and a local
group; values cannot add header lines; filter values are escaped."""

import glob
import os
import smtplib
import unittest
import uuid

from mailtesthelp import stored_messages
from slapdpeer import BASE, Slapd
from wdharness import WdServer, free_port, wait_for

PASSWORD_HASH = '{MD5}e55b37da3da8ac8de5d443a6586f5e94'

ENTRIES = ''.join(
    'dn: cn=%s,%s\nobjectClass: inetOrgPerson\ncn: %s\nsn: %s\nmail: %s\n\n' % (dn, BASE, cn, cn, mail)
    for dn, cn, mail in (
        ('alice', 'alice', 'alice@localhost'),
        ('x\\2Ay', 'x*y', 'star@example.org'),
        ('xzzy', 'xzzy', 'xzzy@example.org'),
        ('p\\28q\\29', 'p(q)', 'paren@example.org'),
        ('back\\5Cslash', 'back\\slash', 'backslash@example.org'),
    ))


def read(path):
    with open(path, 'rb') as f:
        return f.read().decode('latin-1')


def account_line(name, state=0):
    return '%s:%s:%d:0:0:root::0:0:ffffffff::%s:0:ffffffff:0:0\n' % (name, PASSWORD_HASH, state, name)


class ScriptSending(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ldap = Slapd(ENTRIES)
        server = WdServer()
        cls.server = server
        try:
            with open(os.path.join(server.data, 'accounts'), 'a') as f:
                # State 2: the account's own filter script runs on delivery.
                f.write(account_line('filt', 2))
                for name in ('alice', 'bob', 'carol'):
                    f.write(account_line(name))
            server.config('wdmail.txt', 'USERROOT', '../users')
            server.config('wdmail.txt', 'CAFILE', cls.ldap.cafile)
            server.config('wdnews.txt', 'LOCALGROUP', 'local.general')
            os.makedirs(server.path('users', 'filt'))
            server.start()
        except BaseException:
            server.cleanup()
            cls.ldap.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.close()
        finally:
            cls.ldap.close()

    def filter(self, script):
        with open(self.server.path('users', 'filt', 'filter.wds'), 'w') as f:
            f.write(script)

    def deliver(self, subject, body='hello\r\n', sender='alice@localhost', extra=''):
        """A message to the filtering account, its last body line a marker; answers the marker."""
        marker = uuid.uuid4().hex
        text = ('From: %s\r\nTo: filt@localhost\r\nSubject: %s\r\n%s\r\n%smarker %s\r\n'
                % (sender, subject, extra, body, marker))
        with smtplib.SMTP('127.0.0.1', self.server.ports['smtp'], timeout=30) as s:
            s.sendmail(sender, ['filt@localhost'], text.encode('latin-1'))
        return marker

    def arrived(self, user, marker, seconds=10):
        """The text of the message of `user` that carries `marker`, or None."""
        found = []

        def look():
            for path in stored_messages(self.server, user):
                data = read(path)
                if marker in data:
                    found.append(data)
                    return True
            return False
        wait_for(look, seconds)
        return found[0] if found else None

    def userfile(self, name):
        path = self.server.path('users', 'filt', name)
        return read(path) if os.path.exists(path) else None

    def debuglog(self):
        text = ''
        for path in glob.glob(self.server.path('logs', '*-debug.log')):
            with open(path, errors='replace') as f:
                text += f.read()
        return text

    # --- mail ---

    def test_forward_mailto_sends_the_message_unchanged_with_auto_submitted(self):
        self.filter('forward(mailto:bob@localhost)\n')
        marker = self.deliver('original subject', body='line one\r\n.line two\r\n')
        text = self.arrived('bob', marker)
        self.assertIsNotNone(text)
        head, _, body = text.partition('\r\n\r\n')
        self.assertIn('Subject: original subject\r\n', head + '\r\n')
        self.assertIn('\r\nAuto-Submitted: auto-generated', head)
        # The store keeps the wire form: one stuffed dot, not two.
        self.assertEqual(body, 'line one\r\n..line two\r\nmarker %s\r\n' % marker)

    def test_post_mailto_sets_to_and_cc_and_reply_answers_the_sender(self):
        self.filter('post(mailto:bob@localhost, carol@localhost)\nreply(Thanks for $s)\n')
        marker = self.deliver('question')
        for user in ('bob', 'carol'):
            text = self.arrived(user, marker)
            self.assertIsNotNone(text, user)
            self.assertIn('To: bob@localhost\r\n', text)
            self.assertIn('Cc: carol@localhost\r\n', text)
            self.assertIn('Auto-Submitted: auto-generated\r\n', text)
        # The answer quotes nothing of the marker: find it by its subject.
        def answered():
            for path in stored_messages(self.server, 'alice'):
                data = read(path)
                if 'Subject: RE: question\r\n' in data and 'Thanks for question' in data:
                    return data
            return None
        self.assertTrue(wait_for(lambda: answered() is not None))
        reply = answered()
        self.assertIn('From: filt@localhost\r\n', reply)
        self.assertIn('To: alice@localhost\r\n', reply)

    def test_values_with_line_breaks_add_no_header_line(self):
        # $b holds CR LF: as a subject and inside the header text of send( it
        # stays on one line; the script's own \r\n still starts a line.
        self.filter('set $s = $b\n'
                    'post(mailto:bob@localhost)\n'
                    'send(mailto:carol@localhost, "From: filt@localhost\\r\\nSubject: $b\\r\\nX-Own: yes", $h)\n')
        marker = self.deliver('ignored', body='evil\r\nX-Injected: yes\r\nBcc: alice@localhost\r\n')
        for user in ('bob', 'carol'):
            text = self.arrived(user, marker)
            self.assertIsNotNone(text, user)
            head = text.partition('\r\n\r\n')[0]
            self.assertNotIn('\r\nX-Injected:', head, user)
            self.assertNotIn('\r\nBcc:', head, user)
            self.assertIn('evil  X-Injected: yes', head, user)
        self.assertIn('\r\nX-Own: yes\r\n', self.arrived('carol', marker))
        self.assertIsNone(self.arrived('alice', marker, seconds=1))

    def test_list_files_and_refused_names(self):
        self.filter('addto(list.txt)\nforward(tolist:list.txt)\ndelfrom(list.txt)\nforward(bcclist:../x.txt)\n')
        marker = self.deliver('listed', sender='"Carol C" <carol@localhost>')
        self.assertIsNotNone(self.arrived('carol', marker))
        self.assertEqual(self.userfile('list.txt'), '')
        self.assertIn("refused the file name '../x.txt'", self.debuglog())

    # --- news ---

    def test_post_and_forward_to_a_local_group(self):
        self.filter('post(news:local.general)\nforward(news:local.general)\n')
        marker = self.deliver('for the group')

        def articles():
            folder = self.server.path('news', '#news', 'local', 'general')
            out = []
            for path in glob.glob(os.path.join(folder, '*')):
                if os.path.basename(path).isdigit():
                    data = read(path)
                    if 'for the group' in data and (marker in data or 'hello' in data):
                        out.append(data)
            return out
        self.assertTrue(wait_for(lambda: len(articles()) >= 2), articles())
        forwarded = [a for a in articles() if marker in a]
        self.assertTrue(forwarded)
        self.assertIn('Newsgroups: local.general', forwarded[0])

    # --- LDAP ---

    def ldapurl(self, scheme, ip='127.0.0.1', starttls=False):
        port = self.ldap.tls if scheme == 'ldaps' else self.ldap.plain
        return '%s://%s:%d%s' % (scheme, ip, port, '/????!StartTLS' if starttls else '')

    def test_forward_ldap_over_plain_ldaps_and_starttls(self):
        cases = [
            ('plain', self.ldapurl('ldap'), True),
            ('ldaps', self.ldapurl('ldaps'), True),
            ('starttls', self.ldapurl('ldap', starttls=True), True),
            # The certificate names 127.0.0.1 only: refused, never sent in the clear.
            ('ldaps wrong name', self.ldapurl('ldaps', '127.0.0.2'), False),
            ('starttls wrong name', self.ldapurl('ldap', '127.0.0.2', starttls=True), False),
        ]
        for name, url, reached in cases:
            with self.subTest(name):
                self.filter('set $target = %s, (cn=alice)\nforward(ldap:$target)\n' % url)
                marker = self.deliver('via ldap ' + name)
                text = self.arrived('alice', marker, seconds=10 if reached else 1)
                self.assertEqual(text is not None, reached)
        self.assertIn("LDAP server 'ldaps://127.0.0.2", self.debuglog())

    def test_expanded_filter_values_are_escaped(self):
        # The subject goes into an assertion value: its '*', '(', ')' and '\'
        # match themselves only.
        rows = [
            ('x*y', '1: star@example.org'),
            ('p(q)', '1: paren@example.org'),
            ('back\\slash', '1: backslash@example.org'),
            ('*', '0:'),
        ]
        self.filter('select ldap %s, (cn=$s)\n'
                    'set $n = $@#\n'
                    'set $found = :\n'
                    'for each result\n'
                    'set $m = $a(mail)\n'
                    'set $found = $found $m\n'
                    'next\n'
                    'do {store($n$found, found.txt)}\n' % self.ldapurl('ldap'))
        for subject, expected in rows:
            with self.subTest(subject):
                path = self.server.path('users', 'filt', 'found.txt')
                if os.path.exists(path):
                    os.remove(path)
                self.deliver(subject)
                self.assertTrue(wait_for(lambda: os.path.exists(path)))
                self.assertEqual(self.userfile('found.txt').strip(), expected)

    def test_unreachable_directory_sends_nothing(self):
        self.filter('set $target = ldap://127.0.0.1:%d, (cn=alice)\nforward(ldap:$target)\n' % free_port())
        marker = self.deliver('nobody home')
        self.assertIsNone(self.arrived('alice', marker, seconds=1))
        self.assertIn('not reached', self.debuglog())


if __name__ == '__main__':
    unittest.main()
